// Analysis of a record: spectrum (see the header).
