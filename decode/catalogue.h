// The protocol decoders installed with libsigrokdecode, as plain values: their
// channels, options and annotation classes; and the text form of a decoder
// stack ("uart:baudrate=115200/..."), checked against them.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace decode {

// A decode that cannot run; the message is one line saying why.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A request naming something the decoders do not have (a decoder, channel,
// option, value or annotation class); the message names what is valid.
struct InvalidRequest : Error {
    using Error::Error;
};

struct OptionInfo {
    // The type of the decoder's default: a value must have it.
    enum class Type { Integer, Real, Text };
    std::string id, desc;
    Type type = Type::Text;
    std::string defaultValue;         // as text
    std::vector<std::string> values;  // the allowed values; empty: any of the type
};

struct ChannelInfo {
    std::string id, name, desc;
    bool required = false;
};

struct AnnotationClass {
    std::string id, desc;
};

// A row of annotations as the decoder groups them for display.
struct AnnotationRow {
    std::string id, desc;
    std::vector<int> classes;  // indices into DecoderInfo::annotations
};

struct DecoderInfo {
    std::string id, name, longname, desc;
    std::vector<std::string> inputs, outputs;  // "logic" input: takes channels
    std::vector<ChannelInfo> channels;         // required ones first, then optional, in order
    std::vector<OptionInfo> options;
    std::vector<AnnotationClass> annotations;
    std::vector<AnnotationRow> rows;
    bool takesLogic() const;
};

// Every installed decoder, sorted by id. Loads them all the first time (takes
// a while); cheap afterwards.
const std::vector<DecoderInfo>& catalogue();
// One decoder, loading only it; throws InvalidRequest naming the installed
// decoders when there is no such decoder.
const DecoderInfo& describe(const std::string& id);

// One decoder of a stack with its option values as given (text).
struct Layer {
    std::string decoder;
    std::vector<std::pair<std::string, std::string>> options;
};
// Bottom first: the first layer takes the logic channels, each further layer
// the output of the one below it.
using Stack = std::vector<Layer>;

// "NAME[:opt=value,...][/NAME...]" (options separated by ',' or ':'). Checks
// the decoders, their options and values, and that each layer can stack on the
// one below; throws InvalidRequest.
Stack parseStack(const std::string& text);
// The same checks on a stack built in code.
void checkStack(const Stack& stack);

// Whether `value` is one the option takes (its type and, when listed, its values).
bool acceptsValue(const OptionInfo& option, const std::string& value);
// "a, b, c": for messages.
std::string joined(const std::vector<std::string>& names);

}  // namespace decode
