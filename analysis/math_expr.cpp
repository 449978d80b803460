// Math channels: the parser, the units, and the evaluation (see the header).
#include "analysis/math_expr.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "analysis/filters.h"
#include "analysis/measure.h"
#include "analysis/parallel.h"
#include "record/huge_pages.h"

namespace math {

// Turns the text of a math expression into a channel of computed values, in three stages. A
// recursive-descent parser builds an immutable tree; a checker walks it against a record, folds
// subtrees of numbers, works out units and requires one time base of all channels; an evaluator
// then computes the values. The checker's notes, keyed by node address, are what the evaluator
// works from, so it must run first and on the same tree. Operations that need neighbouring samples
// are computed as whole arrays before the rest of the tree runs in parallel, block by block.
enum class Kind { Number, Channel, Negate, Add, Subtract, Multiply, Divide, Call };
enum class Function { LowPass, HighPass, Derivative, Integral, Abs, Average };

struct Node {
    Kind kind = Kind::Number;
    std::size_t position = 0;  // where its text starts (an operator: where the operator stands)
    double number = 0;
    std::string name;          // a channel's, upper case; a function's, lower case
    // Read only when kind is Call.
    Function function = Function::Abs;
    // None for a number or a channel, one for a negation, two for the binary operators, and one or
    // two for a call, the function's input first.
    std::vector<std::shared_ptr<const Node>> args;
    int depth = 1;             // levels of the tree from here down
};

namespace {

using NodePtr = std::shared_ptr<const Node>;

// Positions count bytes from 1. Being noreturn, it lets a parsing method end in a call to it
// without a return value.
[[noreturn]] void fail(const std::string& what, std::size_t position) {
    throw Error(what + " at " + std::to_string(position), position);
}

struct FunctionDef {
    const char* name;
    Function function;
    bool numberArgument;  // takes (x, number)
};

// The names must be lower case, as primary() compares them with lowered text. A new function also
// needs its rules in Checker::call and a branch in Evaluator::prepare, whose last branch computes
// a running mean for whatever is not named before it.
const FunctionDef kFunctions[] = {
    {"lowpass", Function::LowPass, true}, {"highpass", Function::HighPass, true},
    {"d", Function::Derivative, false},   {"integ", Function::Integral, false},
    {"abs", Function::Abs, false},        {"avg", Function::Average, true},
};

const FunctionDef& def(Function f) {
    for (const auto& d : kFunctions)
        if (d.function == f) return d;
    return kFunctions[0];
}

std::string lower(std::string s) {
    // The cast matters: std::tolower is undefined for a negative char, which a byte of a UTF-8
    // character can be.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// ------------------------------------------------------------------ parsing

struct Token {
    enum Type { End, Number, Name, Quoted, Symbol } type = End;
    std::string text;
    double number = 0;
    std::size_t position = 0;  // 1-based
};

class Parser {
public:
    explicit Parser(const std::string& text) : s_(text) { advance(); }

    NodePtr parseAll() {
        NodePtr e = expression();
        // expression() stops at the first token it cannot use, so leftovers such as the second
        // bracket of "(CH1))" are caught here.
        if (tok_.type != Token::End) fail("unexpected '" + tok_.text + "'", tok_.position);
        return e;
    }

private:
    void advance() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
        tok_ = Token();
        tok_.position = i_ + 1;
        if (i_ >= s_.size()) return;
        const char c = s_[i_];
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
            // Digits, a point, digits, then an exponent with its sign.
            std::size_t j = i_;
            while (j < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[j])) || s_[j] == '.')) ++j;
            if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
                std::size_t k = j + 1;
                if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
                if (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k]))) {
                    while (k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k]))) ++k;
                    j = k;
                } else {
                    fail("malformed number", tok_.position);
                }
            }
            tok_.text = s_.substr(i_, j - i_);
            char* end = nullptr;
            tok_.number = std::strtod(tok_.text.c_str(), &end);
            if (end != tok_.text.c_str() + tok_.text.size() || !std::isfinite(tok_.number))
                fail("malformed number", tok_.position);
            tok_.type = Token::Number;
            i_ = j;
        } else if (c == '"') {
            // A channel whose name is not an identifier: "SCL analog".
            const std::size_t end = s_.find('"', i_ + 1);
            if (end == std::string::npos) fail("a quoted channel name has no closing '\"'", tok_.position);
            tok_.type = Token::Quoted;
            tok_.text = s_.substr(i_ + 1, end - i_ - 1);
            if (tok_.text.empty()) fail("an empty channel name", tok_.position);
            i_ = end + 1;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t j = i_;
            while (j < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[j])) || s_[j] == '_')) ++j;
            tok_.type = Token::Name;
            tok_.text = s_.substr(i_, j - i_);
            i_ = j;
        } else {
            tok_.type = Token::Symbol;
            // A whole UTF-8 character in a message about it.
            std::size_t j = i_ + 1;
            while (j < s_.size() && (static_cast<unsigned char>(s_[j]) & 0xC0) == 0x80) ++j;
            tok_.text = s_.substr(i_, j - i_);
            i_ = j;
        }
    }

    // The size test keeps a character of several bytes from matching an operator.
    bool isSymbol(char c) const { return tok_.type == Token::Symbol && tok_.text.size() == 1 && tok_.text[0] == c; }
    void expect(char c) {
        if (!isSymbol(c)) fail(std::string("expected '") + c + "'", tok_.position);
        advance();
    }

    // The tree is walked recursively when it is checked and evaluated: a long
    // chain ("CH1+CH1+...") is as deep as its terms, so its depth is bounded too.
    static constexpr int kMaxTreeDepth = 256;

    // Builds an inner node and enforces the depth limit as the tree grows. A leaf has depth 1 and
    // each further term of a sum adds one level on the left, so a sum of 256 channels still passes
    // and one of 257 fails.
    static NodePtr make(Kind kind, std::size_t position, std::vector<NodePtr> args) {
        auto n = std::make_shared<Node>();
        n->kind = kind;
        n->position = position;
        for (const auto& a : args) n->depth = std::max(n->depth, a->depth + 1);
        if (n->depth > kMaxTreeDepth) fail("the expression nests too deeply", position);
        n->args = std::move(args);
        return n;
    }

    NodePtr expression() {
        NodePtr left = term();
        while (isSymbol('+') || isSymbol('-')) {
            const Kind k = isSymbol('+') ? Kind::Add : Kind::Subtract;
            const std::size_t at = tok_.position;
            advance();
            // The tree so far becomes the left operand, which makes the operators
            // left-associative: 8-3-2 is (8-3)-2 = 3. The braced list is evaluated from left to
            // right, so the old left is taken before term() reads on.
            left = make(k, at, {left, term()});
        }
        return left;
    }

    NodePtr term() {
        NodePtr left = unary();
        while (isSymbol('*') || isSymbol('/')) {
            const Kind k = isSymbol('*') ? Kind::Multiply : Kind::Divide;
            const std::size_t at = tok_.position;
            advance();
            left = make(k, at, {left, unary()});
        }
        return left;
    }

    // A sign binds tighter than * and /, so -CH1*2 is (-CH1)*2. A plus leaves no node behind.
    NodePtr unary() {
        // Every level of brackets, signs and calls passes here: a limit keeps
        // a hostile text from exhausting the stack (here and when evaluating).
        struct Deeper {
            explicit Deeper(Parser& p) : p(p) {
                // With a limit of 200, a channel inside 199 brackets is accepted, and one more
                // bracket fails.
                if (++p.depth_ > kMaxDepth) fail("the expression nests too deeply", p.tok_.position);
            }
            // Counts back on leaving, so the count is the current nesting and not the number of
            // operands read so far.
            ~Deeper() { --p.depth_; }
            Parser& p;
        } deeper(*this);
        if (isSymbol('-')) {
            const std::size_t at = tok_.position;
            advance();
            return make(Kind::Negate, at, {unary()});
        }
        if (isSymbol('+')) {
            advance();
            return unary();
        }
        return primary();
    }

    static NodePtr channelNode(const Token& t) {
        auto n = std::make_shared<Node>();
        n->kind = Kind::Channel;
        n->position = t.position;
        n->name = t.text;
        return n;
    }

    NodePtr primary() {
        const Token t = tok_;
        if (t.type == Token::Number) {
            advance();
            auto n = std::make_shared<Node>();
            n->kind = Kind::Number;
            n->position = t.position;
            n->number = t.number;
            return n;
        }
        if (isSymbol('(')) {
            advance();
            NodePtr e = expression();
            expect(')');
            return e;
        }
        if (t.type == Token::Quoted) {
            advance();
            return channelNode(t);
        }
        if (t.type == Token::Name) {
            advance();
            const std::string name = lower(t.text);
            const FunctionDef* f = nullptr;
            for (const auto& d : kFunctions)
                if (name == d.name) f = &d;
            if (!isSymbol('(')) {
                if (f) fail("expected '('", tok_.position);
                // A channel, found in the record by its name (any case) when the expression is checked.
                return channelNode(t);
            }
            if (!f) fail("unknown function " + t.text, t.position);
            advance();
            std::vector<NodePtr> args{expression()};
            if (f->numberArgument) {
                expect(',');
                args.push_back(expression());
            }
            expect(')');
            auto n = std::const_pointer_cast<Node>(make(Kind::Call, t.position, std::move(args)));
            n->name = f->name;
            n->function = f->function;
            return n;
        }
        if (t.type == Token::End) fail("expected a number, a channel or '('", t.position);
        fail("unexpected '" + t.text + "'", t.position);
    }

    static constexpr int kMaxDepth = 200;
    const std::string& s_;
    std::size_t i_ = 0;
    int depth_ = 0;
    Token tok_;
};

void collectChannels(const Node& n, std::vector<std::string>& out) {
    if (n.kind == Kind::Channel &&
        std::none_of(out.begin(), out.end(), [&](const std::string& o) { return upper(o) == upper(n.name); }))
        out.push_back(n.name);
    for (const auto& a : n.args) collectChannels(*a, out);
}

// ------------------------------------------------------------------ units

// A product of named units to whole powers. A number has no unit of its own
// and takes the unit of what it is added to.
struct Unit {
    // Set only if numbers alone make up the value. A channel without a unit has no powers either
    // but is not a number, so it cannot be added to volts, whereas a number can.
    bool number = false;
    std::vector<std::pair<std::string, int>> powers;  // in order of first appearance, no zero powers

    static Unit of(const std::string& name) {
        Unit u;
        if (!name.empty()) u.powers.push_back({name, 1});
        return u;
    }
    // Multiplies by o, or divides by it when sign is -1. The result is a pure number only if both
    // sides are.
    Unit times(const Unit& o, int sign = 1) const {
        Unit u;
        u.number = number && o.number;
        u.powers = powers;
        for (const auto& [name, power] : o.powers) {
            // The name is captured through an initializer because C++17 does not allow a lambda to
            // capture a structured binding directly.
            auto it = std::find_if(u.powers.begin(), u.powers.end(), [&n = name](const auto& p) { return p.first == n; });
            if (it == u.powers.end()) u.powers.push_back({name, sign * power});
            else it->second += sign * power;
        }
        // Cancelled units are dropped, which keeps the rule that no power is zero: d(integ(CH1))
        // in volts goes from V·s back to V.
        u.powers.erase(std::remove_if(u.powers.begin(), u.powers.end(), [](const auto& p) { return p.second == 0; }),
                       u.powers.end());
        return u;
    }
    // Compared as maps, so the order of the factors does not count: V·A equals A·V.
    bool same(const Unit& o) const {
        return std::map<std::string, int>(powers.begin(), powers.end()) ==
               std::map<std::string, int>(o.powers.begin(), o.powers.end());
    }
    // Positive powers go above the stroke and negative ones below it with their sign removed. V to
    // the 1 and s to the -2 give V/s²; without anything above, a 1 stands there, as in 1/s.
    std::string text() const {
        static const char* const kSuper[] = {"", "", "\u00b2", "\u00b3", "\u2074", "\u2075", "\u2076", "\u2077", "\u2078", "\u2079"};
        auto part = [](const std::string& name, int power) {
            if (power <= 9) return name + kSuper[power];
            return name + "^" + std::to_string(power);
        };
        std::string up, down;
        for (const auto& [name, power] : powers) {
            if (power > 0) up += (up.empty() ? "" : "\u00b7") + part(name, power);
            else down += (down.empty() ? "" : "\u00b7") + part(name, -power);
        }
        if (down.empty()) return up;
        return (up.empty() ? "1" : up) + "/" + down;
    }
};

std::string quote(const Unit& u) { return u.powers.empty() ? std::string("a pure number") : u.text(); }

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// ------------------------------------------------------------------ checking

// The lowest cutoff (to two figures, rounded up) at which a filter at `rate`
// has sections that are not singular; `below` is one at which they are.
double lowestCutoff(filters::Pass pass, double below, double rate) {
    double lo = std::log(below), hi = std::log(rate / 4);
    for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        (filters::singular(filters::butterworth(pass, std::exp(mid), rate)) ? lo : hi) = mid;
    }
    const double f = std::exp(hi);
    const double scale = std::pow(10.0, std::floor(std::log10(f)) - 1);
    return std::ceil(f / scale) * scale;
}

// Whether a number keeps its value in single precision, where the
// evaluation works: within its range and not so small that it is lost.
bool fitsFloat(double v) {
    const double a = std::fabs(v);
    return a == 0 || (a >= std::numeric_limits<float>::min() && a <= std::numeric_limits<float>::max());
}

// What the evaluation knows of each node: the slot of a channel, the value of
// a subtree of numbers, the unit.
struct Info {
    Unit unit;
    // Empty as soon as the subtree reads a channel. The evaluator fills such a value in directly
    // and does not descend below it.
    std::optional<double> constant;
    // An index into the record's slots, set for channel nodes only.
    int slot = -1;
    filters::Sections sections{};
    std::size_t width = 0;  // avg
};

class Checker {
public:
    explicit Checker(const Record& r) : r_(r) {}

    Shape run(const Node& root) {
        const Info& top = visit(root);
        // An expression such as 2*3 has no time base to place values on. No single place in the
        // text is at fault, hence position 0.
        if (!first_) throw Error("the expression reads no channel", 0);
        Shape s;
        s.unit = top.unit.text();
        s.t0 = t0_;
        s.dt = dt_;
        s.count = count_;
        return s;
    }
    std::unordered_map<const Node*, Info> info;

private:
    const Info& visit(const Node& n) {
        Info in;
        switch (n.kind) {
        case Kind::Number:
            in.unit.number = true;
            in.constant = n.number;
            break;
        case Kind::Channel: channel(n, in); break;
        case Kind::Negate: {
            const Info& a = visit(*n.args[0]);
            in.unit = a.unit;
            if (a.constant) in.constant = -*a.constant;
            break;
        }
        case Kind::Add:
        case Kind::Subtract: {
            const Info &a = visit(*n.args[0]), &b = visit(*n.args[1]);
            if (!a.unit.number && !b.unit.number && !a.unit.same(b.unit))
                fail(std::string("cannot ") + (n.kind == Kind::Add ? "add " : "subtract ") + quote(b.unit) +
                         (n.kind == Kind::Add ? " to " : " from ") + quote(a.unit),
                     n.position);
            in.unit = a.unit.number ? b.unit : a.unit;
            if (a.constant && b.constant)
                in.constant = n.kind == Kind::Add ? *a.constant + *b.constant : *a.constant - *b.constant;
            break;
        }
        case Kind::Multiply: {
            const Info &a = visit(*n.args[0]), &b = visit(*n.args[1]);
            in.unit = a.unit.times(b.unit);
            if (a.constant && b.constant) in.constant = *a.constant * *b.constant;
            break;
        }
        case Kind::Divide: {
            const Info &a = visit(*n.args[0]), &b = visit(*n.args[1]);
            if (!b.constant) fail("a division is by a number only", n.position);
            if (*b.constant == 0) fail("division by zero", n.position);
            in.unit = a.unit;
            if (a.constant) in.constant = *a.constant / *b.constant;
            break;
        }
        case Kind::Call: call(n, in); break;
        }
        if (in.constant && !std::isfinite(*in.constant)) fail("the number is out of range", n.position);
        // The numbers the evaluation uses (a constant beside a channel's
        // values) are single precision; a cutoff or a width is not.
        if (!in.constant && n.kind != Kind::Call)
            for (const auto& a : n.args) {
                const Info& arg = info.at(a.get());
                if (arg.constant && !fitsFloat(*arg.constant))
                    fail("the number " + number(*arg.constant) + " is beyond single precision", a->position);
            }
        return info[&n] = std::move(in);
    }

    void channel(const Node& n, Info& in) {
        const auto found = findChannel(r_, n.name);
        if (!found) fail("unknown channel " + n.name + " (the record holds " + held() + ")", n.position);
        if (found->logic) fail(n.name + " is a logic channel: math takes analog channels", n.position);
        const int slot = found->index;
        const auto tb = analysis::timeBase(r_, slot);
        if (!first_) {
            first_ = &n;
            t0_ = tb.start, dt_ = tb.dt, count_ = tb.count;
        } else if (tb.count != count_) {
            fail(n.name + " holds " + std::to_string(tb.count) + " samples and " + first_->name + " " +
                     std::to_string(count_) + ": a math expression needs channels of one length",
                 n.position);
        } else if (tb.dt != dt_) {
            fail(n.name + " is sampled every " + number(tb.dt) + " s and " + first_->name + " every " + number(dt_) +
                     " s: a math expression needs channels of one sample period",
                 n.position);
        } else if (std::fabs(tb.start - t0_) > 1e-6 * std::fabs(dt_)) {
            // Samples are combined by their index: that is by time only when the channels start together.
            fail(n.name + " starts at " + number(tb.start) + " s and " + first_->name + " at " + number(t0_) +
                     " s: a math expression needs channels of one time base",
                 n.position);
        }
        if (!r_.steps_per_vdiv) fail("the record has no data width", n.position);
        in.slot = slot;
        in.unit = Unit::of(r_.vunit[static_cast<std::size_t>(slot)]);
    }

    std::string held() const {
        std::string s;
        for (std::size_t i = 0; i < r_.channelCount(); ++i) s += (i ? ", " : "") + r_.ch_list[i];
        return s.empty() ? "none" : s;
    }

    void call(const Node& n, Info& in) {
        const Info& x = visit(*n.args[0]);
        const std::string name = def(n.function).name;
        if (n.function != Function::Abs && x.constant) fail(name + " needs a channel", n.args[0]->position);
        in.unit = x.unit;
        if (n.function == Function::Abs) {
            if (x.constant) in.constant = std::fabs(*x.constant);
            return;
        }
        // The time base is known once the argument's channels are.
        const double rate = 1 / dt_;
        if (!(dt_ > 0) || !std::isfinite(rate)) fail(name + " needs a record with a sample period", n.position);
        switch (n.function) {
        case Function::LowPass:
        case Function::HighPass: {
            const Node& arg = *n.args[1];
            const Info& f = visit(arg);
            if (!f.constant) fail("the cutoff of " + name + " must be a number of hertz", arg.position);
            if (!(*f.constant > 0)) fail("the cutoff of " + name + " must be above 0 Hz", arg.position);
            if (!(*f.constant < rate / 2))
                fail("the cutoff of " + name + " (" + number(*f.constant) + " Hz) must lie below half the sample rate (" +
                         number(rate / 2) + " Hz)",
                     arg.position);
            if (count_ <= filters::kPad)
                fail(name + " needs more than " + std::to_string(filters::kPad) + " samples", n.position);
            const auto pass = n.function == Function::LowPass ? filters::Pass::Low : filters::Pass::High;
            in.sections = filters::butterworth(pass, *f.constant, rate);
            if (filters::singular(in.sections))
                fail("the cutoff of " + name + " (" + number(*f.constant) + " Hz) is too low for " + number(rate) +
                         " samples per second: the filter's sections are singular (from about " +
                         number(lowestCutoff(pass, *f.constant, rate)) + " Hz they are not)",
                     arg.position);
            break;
        }
        case Function::Average: {
            const Node& arg = *n.args[1];
            const Info& w = visit(arg);
            if (!w.constant || *w.constant < 1 || *w.constant != std::floor(*w.constant) || *w.constant > 1e15)
                fail("avg needs a whole number of samples from 1", arg.position);
            in.width = static_cast<std::size_t>(*w.constant);
            break;
        }
        case Function::Derivative:
            if (count_ < 2) fail("d needs at least 2 samples", n.position);
            in.unit = x.unit.times(Unit::of("s"), -1);
            break;
        case Function::Integral: in.unit = x.unit.times(Unit::of("s")); break;
        case Function::Abs: break;
        }
    }

    const Record& r_;
    const Node* first_ = nullptr;
    double t0_ = 0, dt_ = 0;
    std::size_t count_ = 0;
};

// ------------------------------------------------------------------ evaluation

// Values are computed a block at a time, each node's block in a buffer that
// stays in the first-level cache; only whole-record operations (filters,
// integral, running mean) hold a whole array of their own.
constexpr std::size_t kBlock = 2048;
static_assert(filters::kSourceStretch <= kBlock, "a source stretch is computed as one block");
// A derivative reads one sample more on each side of its block, so a level of
// scratch holds a block and the most a nesting of them widens it by.
constexpr std::size_t kLevel = kBlock + 2 * 256 + 8;

// Copies a block into the result with stores that bypass the cache: the result
// is written once and not read back here, so its lines need not be fetched
// first, which saves a third of the memory traffic of "CH1-CH2".
void storeBlock(float* dst, const float* src, std::size_t len) {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Streaming stores need an address that is a multiple of 16, so up to three values are stored
    // singly first.
    for (; i < len && (reinterpret_cast<std::uintptr_t>(dst + i) & 15) != 0; ++i) dst[i] = src[i];
    // The source is loaded unaligned, as the values skipped above shift it too. For a block of
    // 2048 whose target lies 4 bytes past a boundary, 3 values go singly, 511 groups of four
    // follow, and 1 is left for the last loop.
    for (; i + 4 <= len; i += 4) _mm_stream_ps(dst + i, _mm_loadu_ps(src + i));
#endif
    for (; i < len; ++i) dst[i] = src[i];
}

class Evaluator {
public:
    Evaluator(const Record& r, const Checker& c, const Shape& shape, const Options& o)
        : r_(r), c_(c), n_(shape.count), dt_(shape.dt), o_(o) {}

    // Every value of node `n`, in an array of its own. Each such array (the
    // result, and what a filter or d() works on) is checked for values that
    // are not finite as it is made; the first one is traced to the innermost
    // part of the expression that gave it, and refused there.
    FloatValues full(const Node& n) {
        prepare(n, true);
        if (auto it = whole_.find(&n); it != whole_.end()) {
            FloatValues v = std::move(it->second);
            whole_.erase(it);
            checkFinite(n, v);
            return v;
        }
        return blocks(n);
    }

private:
    // A whole array of n's values, checked as a result is (see full()).
    void checkFinite(const Node& n, const FloatValues& v) const {
        std::atomic<std::size_t> bad{n_};
        auto note = [&bad](std::size_t at) {
            std::size_t was = bad.load();
            while (at < was && !bad.compare_exchange_weak(was, at)) {
            }
        };
        const float* y = v.data();
        analysis::forParts(analysis::partsFor(o_.threads, n_), 0, n_, [&](int, std::size_t a, std::size_t b) {
            for (std::size_t i = a; i < b; i += kBlock) {
                const std::size_t len = std::min(kBlock, b - i);
                if (const std::size_t k = firstNotFinite(y + i, len); k < len) return note(i + k);
            }
        });
        if (bad.load() < n_) refuse(n, bad.load(), y[bad.load()]);
    }

    // Node n computed a block at a time into an array of its own.
    FloatValues blocks(const Node& n) {
        std::atomic<std::size_t> bad{n_};
        auto note = [&bad](std::size_t at) {
            std::size_t was = bad.load();
            while (at < was && !bad.compare_exchange_weak(was, at)) {
            }
        };
        FloatValues out = fresh();
        const std::size_t depth = depthOf(n);
        float* y = out.data();
        analysis::forParts(analysis::partsFor(o_.threads, n_), 0, n_, [&](int, std::size_t a, std::size_t b) {
            std::vector<float> scratch((depth + 1) * kLevel);
            float* values = scratch.data() + depth * kLevel;
            for (std::size_t i = a; i < b; i += kBlock) {
                if (o_.cancel && o_.cancel->load(std::memory_order_relaxed)) throw Cancelled();
                const std::size_t len = std::min(kBlock, b - i);
                block(n, i, len, values, scratch.data());
                if (const std::size_t k = firstNotFinite(values, len); k < len) {
                    note(i + k);
                    break;
                }
                storeBlock(y + i, values, len);
            }
#if defined(__SSE2__)
            _mm_sfence();  // the streamed stores are seen by whoever joins this thread
#endif
        });
        if (bad.load() < n_) {
            const std::size_t at = bad.load();
            refuse(culprit(n, at), at, valueAt(culprit(n, at), at));
        }
        return out;
    }

    // The index of the first value of x[0..len) that is not finite; len when all are.
    static std::size_t firstNotFinite(const float* x, std::size_t len) {
        // x - x is 0 for a finite x and NaN otherwise: a test the compiler vectorizes.
        float any = 0;
        for (std::size_t i = 0; i < len; ++i) any += x[i] - x[i];
        if (any == 0) return len;
        for (std::size_t i = 0; i < len; ++i)
            if (!std::isfinite(x[i])) return i;
        return len;
    }

    float valueAt(const Node& n, std::size_t at) const {
        std::vector<float> scratch((depthOf(n) + 1) * kLevel);
        float value = 0;
        block(n, at, 1, &value, scratch.data());
        return value;
    }

    // The innermost node under n whose value at `at` is not finite while its
    // operands' are. Channels and numbers are finite; a whole-record
    // operation's operand was checked when it was made, so the operation is
    // where it went wrong.
    const Node& culprit(const Node& n, std::size_t at) const {
        if (isWhole(n)) return n;
        for (const auto& a : n.args)
            if (!info(*a).constant && !std::isfinite(valueAt(*a, at))) return culprit(*a, at);
        return n;
    }

    [[noreturn]] void refuse(const Node& n, std::size_t at, float value) const {
        std::string what;
        switch (n.kind) {
        case Kind::Add: what = "the sum"; break;
        case Kind::Subtract: what = "the difference"; break;
        case Kind::Multiply: what = "the product"; break;
        case Kind::Divide: what = "the quotient"; break;
        case Kind::Negate: what = "the negation"; break;
        default: what = n.kind == Kind::Call ? n.name : "the value"; break;
        }
        const std::string why = std::isnan(value) ? " is not a number" : " exceeds single precision";
        fail(what + why + " (first at sample " + std::to_string(at) + ")", n.position);
    }

    FloatValues fresh() const {
        FloatValues v;
        reserveOnHugePages(v, n_);
        v.resize(n_);  // not written: the workers touch their own parts first
        return v;
    }

    const Info& info(const Node& n) const { return c_.info.at(&n); }

    static std::size_t depthOf(const Node& n) {
        std::size_t d = 0;
        for (const auto& a : n.args) d = std::max(d, depthOf(*a));
        return d + 1;
    }

    // What needs its argument's whole array: filters, integ() and avg(); abs()
    // and d() (from its neighbours) are computed a block at a time.
    bool isWhole(const Node& n) const {
        return n.kind == Kind::Call && n.function != Function::Abs && n.function != Function::Derivative &&
               !info(n).constant;
    }

    void checkCancel() const {
        if (o_.cancel && o_.cancel->load()) throw Cancelled();
    }

    // Computes the whole-record operations below and at n, innermost first.
    // A node both of whose operands are whole arrays consumes them at once:
    // its values are made and take their place (unless full() makes them, at
    // the top), so a sum of many whole-record operations holds a few arrays
    // at a time, not one each.
    void prepare(const Node& n, bool top = false) {
        if (info(n).constant || whole_.count(&n)) return;
        if (!isWhole(n)) {
            std::size_t below = 0;
            for (const auto& a : n.args) {
                prepare(*a);
                below += whole_.count(a.get());
            }
            if (below >= 2 && !top) {
                FloatValues v = blocks(n);
                for (const auto& a : n.args) whole_.erase(a.get());
                whole_[&n] = std::move(v);
            }
            return;
        }
        const Info& in = info(n);
        const Node& arg = *n.args[0];
        const double dt = dt_;
        if (n.function == Function::LowPass || n.function == Function::HighPass) {
            // Filtered in place: the argument's values become the result.
            FloatValues x = full(arg);
            checkCancel();
            filters::filtfilt(in.sections, x.data(), x.data(), n_, o_.threads, o_.cancel);
            checkCancel();
            whole_[&n] = std::move(x);
            return;
        }
        // The argument is computed a stretch at a time as the calculus reads
        // it, never held whole beside the result; its values are checked as
        // they are made, as full() checks an array.
        prepare(arg);
        const std::size_t depth = depthOf(arg);
        std::atomic<std::size_t> bad{n_};
        const filters::Source x = [this, &arg, depth, &bad](std::size_t from, std::size_t count, float* out) {
            thread_local std::vector<float> scratch;
            if (scratch.size() < depth * kLevel) scratch.resize(depth * kLevel);
            block(arg, from, count, out, scratch.data());
            if (const std::size_t k = firstNotFinite(out, count); k < count) {
                std::size_t was = bad.load();
                while (from + k < was && !bad.compare_exchange_weak(was, from + k)) {
                }
            }
        };
        FloatValues y = fresh();
        if (n.function == Function::Integral) filters::integral(x, y.data(), n_, dt, o_.threads, o_.cancel);
        else filters::runningMean(x, y.data(), n_, in.width, o_.threads, o_.cancel);
        checkCancel();
        if (const std::size_t at = bad.load(); at < n_) refuse(culprit(arg, at), at, valueAt(culprit(arg, at), at));
        whole_[&n] = std::move(y);
    }

    // Values a .. a+len of node n into out; scratch holds a block per level below.
    void block(const Node& n, std::size_t a, std::size_t len, float* out, float* scratch) const {
        const Info& in = info(n);
        if (in.constant) {
            std::fill(out, out + len, static_cast<float>(*in.constant));
            return;
        }
        if (auto it = whole_.find(&n); it != whole_.end()) {
            std::copy(it->second.data() + a, it->second.data() + a + len, out);
            return;
        }
        switch (n.kind) {
        case Kind::Channel: {
            const Samples& w = r_.iWave[static_cast<std::size_t>(in.slot)];
            const auto scale = static_cast<float>(r_.step(in.slot));
            if (w.isWide()) {
                const std::int32_t* c = w.wide().data() + a;
                for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<float>(c[i]) * scale;
            } else {
                const std::int16_t* c = w.narrow().data() + a;
                for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<float>(c[i]) * scale;
            }
            return;
        }
        case Kind::Negate:
            block(*n.args[0], a, len, out, scratch);
            for (std::size_t i = 0; i < len; ++i) out[i] = -out[i];
            return;
        case Kind::Call:  // abs and d; the others are whole
            if (n.function == Function::Derivative) {
                derivativeBlock(*n.args[0], a, len, out, scratch);
                return;
            }
            block(*n.args[0], a, len, out, scratch);
            for (std::size_t i = 0; i < len; ++i) out[i] = std::fabs(out[i]);
            return;
        default: break;
        }
        const Node &l = *n.args[0], &r = *n.args[1];
        if (l.kind == Kind::Channel && r.kind == Kind::Channel && channelPair(n, l, r, a, len, out)) return;
        const auto& lc = info(l).constant;
        const auto& rc = info(r).constant;
        if (rc) {
            block(l, a, len, out, scratch);
            const auto c = static_cast<float>(*rc);
            switch (n.kind) {
            case Kind::Add: for (std::size_t i = 0; i < len; ++i) out[i] += c; break;
            case Kind::Subtract: for (std::size_t i = 0; i < len; ++i) out[i] -= c; break;
            case Kind::Multiply: for (std::size_t i = 0; i < len; ++i) out[i] *= c; break;
            default: {
                // Division by the number as the user wrote it, not by a rounded reciprocal.
                for (std::size_t i = 0; i < len; ++i) out[i] /= c;
                break;
            }
            }
            return;
        }
        if (lc) {
            block(r, a, len, out, scratch);
            const auto c = static_cast<float>(*lc);
            switch (n.kind) {
            case Kind::Add: for (std::size_t i = 0; i < len; ++i) out[i] = c + out[i]; break;
            case Kind::Subtract: for (std::size_t i = 0; i < len; ++i) out[i] = c - out[i]; break;
            default: for (std::size_t i = 0; i < len; ++i) out[i] = c * out[i]; break;
            }
            return;
        }
        float* other = scratch;
        block(l, a, len, out, scratch + kLevel);
        block(r, a, len, other, scratch + kLevel);
        switch (n.kind) {
        case Kind::Add: for (std::size_t i = 0; i < len; ++i) out[i] += other[i]; break;
        case Kind::Subtract: for (std::size_t i = 0; i < len; ++i) out[i] -= other[i]; break;
        default: for (std::size_t i = 0; i < len; ++i) out[i] *= other[i]; break;
        }
    }

    // d(x) over a .. a+len from x one sample wider either side: central
    // differences, one-sided at the record's ends, in double precision as
    // filters::derivative has them (numpy.gradient).
    void derivativeBlock(const Node& x, std::size_t a, std::size_t len, float* out, float* scratch) const {
        const std::size_t lo = a > 0 ? a - 1 : 0, hi = std::min(n_, a + len + 1);
        float* v = scratch;  // x at lo .. hi-1
        block(x, lo, hi - lo, v, scratch + kLevel);
        const double inv = 1 / dt_, half = 0.5 / dt_;
        const std::size_t shift = a - lo;  // out[k] is x at v[shift + k]
        std::size_t k = 0;
        if (a == 0) out[k++] = static_cast<float>((double(v[1]) - v[0]) * inv);
        const std::size_t inner = std::min(len, n_ - 1 - a);
        for (; k < inner; ++k) out[k] = static_cast<float>((double(v[shift + k + 1]) - v[shift + k - 1]) * half);
        if (k < len) out[k] = static_cast<float>((double(v[shift + k]) - v[shift + k - 1]) * inv);  // the last sample
    }

    // Two captured channels combined in one loop ("CH1-CH2", "CH1*CH2"), the
    // commonest expressions: no block of either is stored on its way.
    bool channelPair(const Node& n, const Node& l, const Node& r, std::size_t a, std::size_t len, float* out) const {
        const int ls = info(l).slot, rs = info(r).slot;
        const Samples &x = r_.iWave[static_cast<std::size_t>(ls)], &y = r_.iWave[static_cast<std::size_t>(rs)];
        // Only narrow samples are handled; if either side is wide the caller goes on with the
        // general path.
        if (x.isWide() || y.isWide()) return false;
        const std::int16_t *p = x.narrow().data() + a, *q = y.narrow().data() + a;
        const auto sp = static_cast<float>(r_.step(ls)), sq = static_cast<float>(r_.step(rs));
        switch (n.kind) {
        case Kind::Add: for (std::size_t i = 0; i < len; ++i) out[i] = float(p[i]) * sp + float(q[i]) * sq; break;
        case Kind::Subtract: for (std::size_t i = 0; i < len; ++i) out[i] = float(p[i]) * sp - float(q[i]) * sq; break;
        case Kind::Multiply: for (std::size_t i = 0; i < len; ++i) out[i] = (float(p[i]) * sp) * (float(q[i]) * sq); break;
        default: return false;
        }
        return true;
    }

    const Record& r_;
    const Checker& c_;
    std::size_t n_;
    double dt_;
    Options o_;
    // Results by node address, not by text: the same filter written twice in an expression is
    // computed twice.
    std::unordered_map<const Node*, FloatValues> whole_;
};

}  // namespace

Expression Expression::parse(const std::string& text) {
    Expression e;
    e.text_ = text;
    // Parses the stored copy and not the argument, since the parser keeps a reference to its text.
    e.root_ = Parser(e.text_).parseAll();
    return e;
}

std::vector<std::string> Expression::channels() const {
    std::vector<std::string> out;
    collectChannels(*root_, out);
    return out;
}

// Makes the same checks as evaluate() and throws the same errors for them, but computes no values.
Shape check(const Expression& e, const Record& record) {
    Checker c(record);
    return c.run(e.root());
}

ValueChannel evaluate(const Expression& e, const Record& record, const std::string& name, const Options& options) {
    Checker c(record);
    // Has to run before the Evaluator is built: it fills the node information and finds the length
    // and period that the evaluation uses.
    const Shape shape = c.run(e.root());
    ValueChannel out;
    out.name = name;
    out.unit = shape.unit;
    out.expression = e.text();
    out.t0 = shape.t0;
    out.dt = shape.dt;
    Evaluator ev(record, c, shape, options);
    out.values = ev.full(e.root());
    return out;
}

// The text is parsed first, so a syntax error is reported before the record is looked at.
ValueChannel evaluate(const std::string& text, const Record& record, const std::string& name, const Options& options) {
    return evaluate(Expression::parse(text), record, name, options);
}

}  // namespace math
