// The few types, functions, attributes and status codes of a system VISA
// library that Korvane uses, declared here from the public VISA standard so
// that no vendor header is needed. The library is loaded at run time.
#pragma once

#include <cstdint>

namespace visa::abi {

using ViStatus = std::int32_t;
using ViUInt32 = std::uint32_t;
using ViObject = ViUInt32;
using ViSession = ViUInt32;
using ViFindList = ViObject;
using ViAttr = ViUInt32;
using ViAccessMode = ViUInt32;
// 64 bits wide on 64-bit platforms, 32 on 32-bit ones, as the standard has it.
using ViAttrState = std::uintptr_t;
using ViChar = char;

constexpr ViUInt32 VI_NULL = 0;
constexpr ViAttrState VI_TRUE = 1;
constexpr ViAttrState VI_FALSE = 0;
constexpr ViAccessMode VI_NO_LOCK = 0;
constexpr int VI_FIND_BUFLEN = 256;  // size of every description buffer

// Completion codes (non-negative) and error codes (negative).
constexpr ViStatus VI_SUCCESS = 0;
constexpr ViStatus VI_SUCCESS_TERM_CHAR = 0x3FFF0005;
constexpr ViStatus VI_SUCCESS_MAX_CNT = 0x3FFF0006;
constexpr ViStatus VI_ERROR_TMO = static_cast<ViStatus>(0xBFFF0015u);
constexpr ViStatus VI_ERROR_RSRC_NFOUND = static_cast<ViStatus>(0xBFFF0011u);
constexpr ViStatus VI_ERROR_CONN_LOST = static_cast<ViStatus>(0xBFFF00A6u);

constexpr ViAttr VI_ATTR_TERMCHAR = 0x3FFF0018;
constexpr ViAttr VI_ATTR_TMO_VALUE = 0x3FFF001A;
constexpr ViAttr VI_ATTR_ASRL_BAUD = 0x3FFF0021;
constexpr ViAttr VI_ATTR_TERMCHAR_EN = 0x3FFF0038;

extern "C" {
using viOpenDefaultRM_t = ViStatus (*)(ViSession* vi);
using viFindRsrc_t = ViStatus (*)(ViSession sesn, const ViChar* expr, ViFindList* vi, ViUInt32* retCnt,
                                  ViChar desc[]);
using viFindNext_t = ViStatus (*)(ViFindList vi, ViChar desc[]);
using viOpen_t = ViStatus (*)(ViSession sesn, const ViChar* name, ViAccessMode mode, ViUInt32 timeout,
                              ViSession* vi);
using viClose_t = ViStatus (*)(ViObject vi);
using viRead_t = ViStatus (*)(ViSession vi, unsigned char* buf, ViUInt32 cnt, ViUInt32* retCnt);
using viWrite_t = ViStatus (*)(ViSession vi, const unsigned char* buf, ViUInt32 cnt, ViUInt32* retCnt);
using viClear_t = ViStatus (*)(ViSession vi);
using viSetAttribute_t = ViStatus (*)(ViObject vi, ViAttr attr, ViAttrState value);
using viStatusDesc_t = ViStatus (*)(ViObject vi, ViStatus status, ViChar desc[]);
}

}  // namespace visa::abi
