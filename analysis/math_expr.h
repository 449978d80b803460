// Math channels: expressions over the channels of a record, computed over the
// whole record on worker threads into single-precision values.
//
//   expression := term  { ("+" | "-") term }
//   term       := unary { ("*" | "/") unary }
//   unary      := "-" unary | "+" unary | primary
//   primary    := number | channel | function "(" arguments ")" | "(" expression ")"
//   channel    := name | '"' any text but '"' '"'      a channel of the record by its own name
//   function   := lowpass(x, hertz) | highpass(x, hertz)   4th-order Butterworth, zero-phase
//               | d(x) | integ(x) | abs(x) | avg(x, samples)
//
// Numbers are decimal ("2.5", "1e6"); names are not case-sensitive (a channel
// named exactly as written comes first, then one that differs in case only).
// A channel name that is not an identifier is quoted: "SCL analog" - SDA. A division
// is by a number only ("CH1/2"), so a result is always finite. The hertz of a
// filter and the samples of avg are numbers (or arithmetic of numbers).
//
// Units follow the arithmetic: CH1*CH2 of two "V" channels is in "V²", d(CH1)
// in "V/s", integ(CH1) in "V·s"; a sum or difference needs one unit on both
// sides (a number fits any). Every error names its position in the text,
// counting from 1 (one past the end for a missing end): "unknown channel CH5
// at 1", "expected ')' at 14".
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "record/record.h"
#include "record/value_channel.h"

namespace math {

// What the expression cannot be computed for: a syntax error, a channel the
// record lacks, channels of different length or sample period, units that do
// not add up, an argument out of range. The text is the whole message.
struct Error : std::runtime_error {
    Error(const std::string& what, std::size_t position) : std::runtime_error(what), position(position) {}
    std::size_t position;  // 1-based; 0 when the error has no one place
};

struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("math cancelled") {}
};

struct Node;

// A parsed expression: immutable, cheap to copy, usable from any thread.
class Expression {
public:
    // Throws Error for text that is not an expression of the grammar.
    static Expression parse(const std::string& text);
    const std::string& text() const { return text_; }
    // The channel names it reads, as written, each once (whatever the case), in order of appearance.
    std::vector<std::string> channels() const;
    const Node& root() const { return *root_; }

private:
    std::string text_;
    std::shared_ptr<const Node> root_;
};

// What computing the expression over the record would give, worked out
// without computing it: the unit and the time base (the channels'). Throws
// Error as evaluate() would, before any sample is read; a window can call it
// as the user types.
struct Shape {
    std::string unit;
    double t0 = 0, dt = 0;
    std::size_t count = 0;
};
Shape check(const Expression& e, const Record& record);

struct Options {
    int threads = 0;                              // 0: every core for long records
    const std::atomic<bool>* cancel = nullptr;    // set from another thread: throws Cancelled
};

// The expression over every sample of the record, named `name` ("M1" ... "M4"),
// with its unit and expression text. Throws Error, or Cancelled.
ValueChannel evaluate(const Expression& e, const Record& record, const std::string& name = "M1",
                      const Options& options = {});
// Parses and evaluates.
ValueChannel evaluate(const std::string& text, const Record& record, const std::string& name = "M1",
                      const Options& options = {});

}  // namespace math
