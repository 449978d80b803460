// The decoder catalogue: libsigrokdecode's decoder descriptions copied into
// plain values once, so callers never hold the library's lists.
#include "decode/catalogue.h"

#include <libsigrokdecode/libsigrokdecode.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>

#include "decode/srd.h"

namespace decode {
namespace {

// The library's strings may be null, and building a std::string from null is undefined, so null
// becomes empty.
std::string text(const char* s) { return s ? s : ""; }

// Strings are taken out directly because g_variant_print would put quotes around them. Doubles
// keep six significant digits, so 1000000.0 reads "1e+06". Null gives an empty string.
std::string variantText(GVariant* v) {
    if (!v) return "";
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return g_variant_get_string(v, nullptr);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) return std::to_string(g_variant_get_int64(v));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) {
        char out[64];
        std::snprintf(out, sizeof out, "%g", g_variant_get_double(v));
        return out;
    }
    // FALSE leaves out type annotations. The printed text belongs to the caller, so it is copied
    // and then freed with g_free.
    gchar* printed = g_variant_print(v, FALSE);
    std::string out = printed;
    g_free(printed);
    return out;
}

// Walks the library's own lists, so the caller must hold the library lock, as catalogue() and
// describe() do. Strings are copied, and the result stays usable after the lock is gone.
DecoderInfo copyOf(const srd_decoder* d) {
    DecoderInfo info;
    info.id = text(d->id);
    info.name = text(d->name);
    info.longname = text(d->longname);
    info.desc = text(d->desc);
    for (const GSList* l = d->inputs; l; l = l->next) info.inputs.push_back(text(static_cast<const char*>(l->data)));
    for (const GSList* l = d->outputs; l; l = l->next) info.outputs.push_back(text(static_cast<const char*>(l->data)));
    // Two passes, required channels first, give the order DecoderInfo::channels promises and set
    // the flag on each entry.
    for (const bool required : {true, false}) {
        for (const GSList* l = required ? d->channels : d->opt_channels; l; l = l->next) {
            const auto* c = static_cast<const srd_channel*>(l->data);
            info.channels.push_back({text(c->id), text(c->name), text(c->desc), required});
        }
    }
    for (const GSList* l = d->options; l; l = l->next) {
        const auto* o = static_cast<const srd_decoder_option*>(l->data);
        OptionInfo option;
        option.id = text(o->id);
        option.desc = text(o->desc);
        // The type comes from the default value alone. A missing default, or one that is neither
        // int64 nor double, leaves the option as Text.
        if (o->def && g_variant_is_of_type(o->def, G_VARIANT_TYPE_INT64)) option.type = OptionInfo::Type::Integer;
        else if (o->def && g_variant_is_of_type(o->def, G_VARIANT_TYPE_DOUBLE)) option.type = OptionInfo::Type::Real;
        option.defaultValue = variantText(o->def);
        for (const GSList* v = o->values; v; v = v->next) option.values.push_back(variantText(static_cast<GVariant*>(v->data)));
        info.options.push_back(std::move(option));
    }
    for (const GSList* l = d->annotations; l; l = l->next) {
        // Each entry is an array of strings with the id at 0 and the description at 1.
        char** a = static_cast<char**>(l->data);
        info.annotations.push_back({text(a[0]), text(a[1])});
    }
    for (const GSList* l = d->annotation_rows; l; l = l->next) {
        const auto* r = static_cast<const srd_decoder_annotation_row*>(l->data);
        AnnotationRow row{text(r->id), text(r->desc), {}};
        // The class numbers are stored in the list's data pointers themselves, not behind them,
        // hence the macro instead of a dereference.
        for (const GSList* c = r->ann_classes; c; c = c->next) row.classes.push_back(GPOINTER_TO_INT(c->data));
        info.rows.push_back(std::move(row));
    }
    return info;
}

// Copies made so far, by id; entries are never removed, so references stay valid.
std::mutex g_known;
// Read and written under g_known only. The copies sit behind pointers, so adding an entry does not
// move the others.
std::map<std::string, std::unique_ptr<DecoderInfo>> g_described;

// The pointer may be used after the lock is released, because remember() neither replaces nor
// removes an entry. Null means the id has not been copied yet.
const DecoderInfo* known(const std::string& id) {
    std::lock_guard<std::mutex> hold(g_known);
    auto it = g_described.find(id);
    return it == g_described.end() ? nullptr : it->second.get();
}

// The first copy of an id wins. When catalogue() meets a decoder that describe() already copied,
// the new copy is dropped; overwriting the entry would change an object that callers hold by
// reference.
const DecoderInfo& remember(DecoderInfo info) {
    std::lock_guard<std::mutex> hold(g_known);
    auto& slot = g_described[info.id];
    if (!slot) slot = std::make_unique<DecoderInfo>(std::move(info));
    return *slot;
}

std::vector<std::string> ids(const std::vector<DecoderInfo>& all) {
    std::vector<std::string> out;
    for (const auto& d : all) out.push_back(d.id);
    return out;
}

// Base 0 also takes "0x10" (16) and "010" (octal 8), and valueOf() in the engine converts with the
// same base. errno is cleared first because strtoll sets it on overflow but does not reset it, so
// an old error would refuse a good number.
bool wholeNumber(const std::string& s) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    std::strtoll(s.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

// The text must be used up to its end, so "1.5k" fails. The finite test refuses "inf" and "nan",
// and also "1e999", which overflows to infinity.
bool realNumber(const std::string& s, double* out = nullptr) {
    if (s.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v)) return false;
    if (out) *out = v;
    return true;
}

const char* typeName(OptionInfo::Type t) {
    switch (t) {
    case OptionInfo::Type::Integer: return "a whole number";
    case OptionInfo::Type::Real: return "a number";
    case OptionInfo::Type::Text: return "text";
    }
    return "";
}

std::vector<std::string> optionIds(const DecoderInfo& d) {
    std::vector<std::string> out;
    for (const auto& o : d.options) out.push_back(o.id);
    return out;
}

}  // namespace

bool DecoderInfo::takesLogic() const { return std::find(inputs.begin(), inputs.end(), "logic") != inputs.end(); }

// An empty list becomes "none", so that messages ending in a list still read as a sentence.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out.empty() ? "none" : out;
}

// The static initialiser runs once even when several threads call at the same time: the others
// wait for it, and later calls take no library lock. Each copy is also passed to remember(), so
// describe() then finds these ids without asking the library.
const std::vector<DecoderInfo>& catalogue() {
    static const std::vector<DecoderInfo> all = [] {
        auto hold = detail::lockLibrary();
        srd_decoder_load_all();
        detail::takeErrors();  // a broken decoder file is left out, not fatal
        std::vector<DecoderInfo> out;
        for (const GSList* l = srd_decoder_list(); l; l = l->next) out.push_back(copyOf(static_cast<const srd_decoder*>(l->data)));
        std::sort(out.begin(), out.end(), [](const DecoderInfo& a, const DecoderInfo& b) { return a.id < b.id; });
        for (const auto& d : out) remember(d);
        return out;
    }();
    return all;
}

// Looks in three places, cheapest first: the copies already made, the decoders the library has
// loaded, then a load of this one by name. The reference stays valid for the life of the program,
// which lets checkStack() keep a pointer from one layer to the next.
const DecoderInfo& describe(const std::string& id) {
    if (const DecoderInfo* d = known(id)) return *d;
    {
        auto hold = detail::lockLibrary();
        // Ids are folder names: nothing else may reach the decoder search path.
        const bool plain = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        });
        if (plain) {
            const srd_decoder* d = srd_decoder_get_by_id(id.c_str());
            if (!d && srd_decoder_load(id.c_str()) == SRD_OK) d = srd_decoder_get_by_id(id.c_str());
            // Clears what a failed load logged, so that it does not turn up in the message of a
            // later, unrelated failure.
            detail::takeErrors();
            if (d) return remember(copyOf(d));
        }
    }
    // Thrown outside the block above, after its lock is released, because catalogue() takes the
    // library lock itself. A mistyped name can therefore cost a load of the whole catalogue.
    throw InvalidRequest("unknown decoder '" + id + "'; decoders: " + joined(ids(catalogue())));
}

// Rates and frequencies (baudrate, bitrate, coilfreq, cd_freq ...) are what
// the decoders divide the sample rate by: 0 raises in the decoder, and a
// negative one decodes nonsense (a UART at -1 baud sees only breaks).
static bool needsPositive(const OptionInfo& option) {
    // The length is compared first: for an id shorter than the tail the subtraction would wrap
    // around.
    auto endsWith = [&](const char* tail) {
        const std::string t = tail;
        return option.id.size() >= t.size() && option.id.compare(option.id.size() - t.size(), t.size(), t) == 0;
    };
    return option.type != OptionInfo::Type::Text && (endsWith("rate") || endsWith("freq"));
}

bool acceptsValue(const OptionInfo& option, const std::string& value) {
    switch (option.type) {
    case OptionInfo::Type::Integer:
        if (!wholeNumber(value)) return false;
        break;
    case OptionInfo::Type::Real:
        if (!realNumber(value)) return false;
        break;
    case OptionInfo::Type::Text: break;
    }
    // The text has already passed as a number here, so strtod only has to tell its sign:
    // "baudrate=0" and "baudrate=-1" are both refused.
    if (needsPositive(option) && !(std::strtod(value.c_str(), nullptr) > 0)) return false;
    // A number is passed on as a number whatever the decoder lists as its
    // usual choices: the library checks its type only, and the decoders
    // compute with the value (uart stop_bits=2 is two stop bits).
    if (option.values.empty() || option.type != OptionInfo::Type::Text) return true;
    for (const auto& allowed : option.values) {
        double a = 0, b = 0;
        if (allowed == value) return true;
        if (option.type != OptionInfo::Type::Text && realNumber(allowed, &a) && realNumber(value, &b) && a == b) return true;
    }
    return false;
}

// Goes from the bottom up and throws at the first layer that does not fit. `below` is null only
// for the first layer, which must take logic; a later one needs at least one input among the
// outputs of the layer under it.
void checkStack(const Stack& stack) {
    if (stack.empty()) throw InvalidRequest("no decoder given");
    const DecoderInfo* below = nullptr;
    for (const Layer& layer : stack) {
        const DecoderInfo& d = describe(layer.decoder);
        if (!below && !d.takesLogic())
            throw InvalidRequest(d.id + " decodes the output of another decoder (" + joined(d.inputs) +
                                 "), not channels: put it after one, e.g. NAME/" + d.id);
        if (below) {
            bool fits = false;
            for (const auto& in : d.inputs)
                fits = fits || std::find(below->outputs.begin(), below->outputs.end(), in) != below->outputs.end();
            if (!fits)
                throw InvalidRequest(d.id + " cannot stack on " + below->id + ": it takes " + joined(d.inputs) + ", " +
                                     below->id + " gives " + joined(below->outputs));
        }
        for (const auto& [key, value] : layer.options) {
            auto o = std::find_if(d.options.begin(), d.options.end(), [&id = key](const OptionInfo& x) { return x.id == id; });
            if (o == d.options.end())
                throw InvalidRequest(d.id + " has no option '" + key + "'; its options: " + joined(optionIds(d)));
            if (!acceptsValue(*o, value)) {
                std::string what = o->values.empty() ? typeName(o->type) : "one of " + joined(o->values);
                // Tells a value of the wrong type from a number that is merely too small. For a
                // whole-number baudrate without listed values, "abc" gives "takes a whole number"
                // and "0" gives "takes a whole number above 0".
                const bool typed = o->type == OptionInfo::Type::Integer ? wholeNumber(value) : realNumber(value);
                if (o->values.empty() && needsPositive(*o) && typed) what += " above 0";
                throw InvalidRequest(d.id + " option " + key + " takes " + what + ": " + value);
            }
        }
        below = &d;
    }
}

// Splits at '/' into layers, then each layer at its first ':' into name and options.
// "uart:baudrate=9600,parity=even" gives one layer with two pairs. A value cannot contain '/', ','
// or ':', but may contain '=', since a pair is cut at its first one.
Stack parseStack(const std::string& text) {
    Stack stack;
    std::size_t pos = 0;
    // The test is <= so that an empty text or a trailing '/' still yields one empty item, which is
    // refused for its missing name. After the last item pos is size + 1 and the loop ends.
    while (pos <= text.size()) {
        const std::size_t slash = std::min(text.find('/', pos), text.size());
        const std::string item = text.substr(pos, slash - pos);
        const std::size_t colon = std::min(item.find(':'), item.size());
        Layer layer;
        layer.decoder = item.substr(0, colon);
        if (layer.decoder.empty()) throw InvalidRequest("a decoder name is missing in '" + text + "'");
        std::size_t at = colon + 1;
        // Without a colon, `colon` equals the item's size and the loop is skipped. With a bare
        // trailing one, as in "uart:", it runs once on an empty pair and throws.
        while (at <= item.size() && colon < item.size()) {
            const std::size_t end = std::min(item.find_first_of(",:", at), item.size());
            const std::string pair = item.substr(at, end - at);
            const std::size_t eq = pair.find('=');
            if (eq == std::string::npos || eq == 0)
                throw InvalidRequest("options are given as name=value: '" + pair + "' in '" + item + "'");
            layer.options.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
            at = end + 1;
        }
        stack.push_back(std::move(layer));
        pos = slash + 1;
    }
    checkStack(stack);
    return stack;
}

}  // namespace decode
