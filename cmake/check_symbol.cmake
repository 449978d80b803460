# cmake -DNM=nm -DMODULE=file.so -DSYMBOL=PyInit_x -P check_symbol.cmake:
# fails (and removes the module, so the next build links it again) unless the
# module exports SYMBOL, the function Python calls on import.
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT symbols MATCHES "(^|\n)[0-9a-f]+ T ${SYMBOL}\n")
  file(REMOVE ${MODULE})
  message(FATAL_ERROR "${MODULE} does not export ${SYMBOL}: Python could not import it")
endif()
