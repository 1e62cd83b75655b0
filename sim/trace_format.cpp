/*
 * Writes a trace as one JSON object per line and reads it back strictly. header_line and
 * event_line build the lines; read_trace takes the first line as the header and the rest as events
 * with rising sequence numbers, and load_trace gives it a file's text. A LineReader records the
 * keys it was asked for, so that finish() can refuse the others. A request's code selects the
 * RecordShape that decides which fields may appear and how their values are encoded. Reading fails
 * with a TraceError naming the line, while sequence_of gives nothing for a line it cannot use.
 */
#include "trace_format.hpp"

#include <algorithm>
#include <array>
#include <sstream>

#include "number_text.hpp"
#include "regular_file.hpp"

#include <nlohmann/json.hpp>

namespace sim::trace {
namespace {

using Json = nlohmann::ordered_json;

// A digit's position is its value, which to_hex uses in one direction and from_hex in the other.
constexpr std::string_view kHexDigits = "0123456789abcdef";
// An event line nests three deep (the event, its reply, the reply's fields); more is no trace.
constexpr std::size_t kMaxNesting = 8;
// Stands in for an absent "fields" object, so that read_fields still runs check() and can report
// what is missing.
const Json kNoFields = Json::object();

std::string to_hex(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    // Through unsigned char, as a negative char would shift to a negative index. The byte 0x1f
    // gives the digits at 1 and 15, "1f".
    const auto value = static_cast<unsigned char>(byte);
    text += kHexDigits[value >> 4];
    text += kHexDigits[value & 0xF];
  }
  return text;
}

// Accepts capital and small digits. An odd length or any other character gives nothing, while an
// empty text gives empty bytes, which is a valid value.
std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t at = 0; at < text.size(); at += 2) {
    const auto high = kHexDigits.find(static_cast<char>(std::tolower(text[at])));
    const auto low = kHexDigits.find(static_cast<char>(std::tolower(text[at + 1])));
    if (high == std::string_view::npos || low == std::string_view::npos) return std::nullopt;
    bytes += static_cast<char>((high << 4) | low);
  }
  return bytes;
}

// A Text field's bytes travel as the characters U+0000 to U+00FF, so any byte survives JSON.
std::string bytes_as_characters(std::string_view bytes) {
  // The JSON library refuses to print a string that is not UTF-8, which a board's raw bytes need
  // not be; widened this way they are.
  std::string utf8;
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    if (value < 0x80) {
      utf8 += static_cast<char>(value);
    } else {
      // Two UTF-8 bytes carry the value's upper two and lower six bits: 0xE9 becomes 0xC3 0xA9.
      utf8 += static_cast<char>(0xC0 | (value >> 6));
      utf8 += static_cast<char>(0x80 | (value & 0x3F));
    }
  }
  return utf8;
}

// The reverse of bytes_as_characters; gives nothing when a character has no single byte to stand
// for.
std::optional<std::string> characters_as_bytes(std::string_view utf8) {
  std::string bytes;
  for (std::size_t at = 0; at < utf8.size(); ++at) {
    const auto lead = static_cast<unsigned char>(utf8[at]);
    if (lead < 0x80) {
      bytes += static_cast<char>(lead);
      continue;
    }
    // 0xC2 and 0xC3 are the lead bytes of U+0080 to U+00FF. A lead byte with nothing after it is
    // refused as well, before the next byte is read.
    if ((lead & 0xFE) != 0xC2 || at + 1 >= utf8.size()) return std::nullopt;  // above U+00FF
    const auto next = static_cast<unsigned char>(utf8[++at]);
    // 0xC3 0xA9 gives (3 << 6) | 0x29, which is 0xE9 again.
    bytes += static_cast<char>(((lead & 0x03) << 6) | (next & 0x3F));
  }
  return bytes;
}

// The result points into shape.fields and is good only as long as the shape is.
const Field* field_named(const RecordShape& shape, std::string_view name) {
  const auto found = std::ranges::find(shape.fields, name, &Field::name);
  return found == shape.fields.end() ? nullptr : &*found;
}

// Keeps the order of `fields`, since ordered_json prints keys as they were added. A string value
// whose name the shape does not have is written as hexadecimal, like a Bytes field.
Json fields_json(const RecordShape& shape, const Fields& fields) {
  Json object = Json::object();
  for (const FieldValue& value : fields) {
    const Field* field = field_named(shape, value.name);
    if (const auto* number = std::get_if<std::int64_t>(&value.value)) {
      object[value.name] = *number;
    } else if (field != nullptr && field->type == FieldType::Text) {
      object[value.name] = bytes_as_characters(std::get<std::string>(value.value));
    } else {
      object[value.name] = to_hex(std::get<std::string>(value.value));
    }
  }
  return object;
}

// The printed object has no line breaks, as those inside strings are escaped. The one added here
// is therefore the only one, which read_trace relies on to split the text.
std::string line_of(const Json& object) {
  // ASCII only, so a trace is plain text whatever bytes its records held.
  return object.dump(-1, ' ', true) + "\n";
}

// Drops the library's "[json.exception...] " tag from the front of the message, and keeps the
// whole message if there is no such tag.
std::string message_of(const Json::exception& error) {
  const std::string text = error.what();
  const std::size_t end = text.find("] ");
  return end == std::string::npos ? text : text.substr(end + 2);
}

// How deep `line` nests arrays and objects, counted outside its strings, up to `limit` + 1: a
// deeper line is refused before the JSON library builds (and later copies or frees) its tree.
std::size_t nesting(std::string_view line, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t at = 0; at < line.size() && deepest <= limit; ++at) {
    const char c = line[at];
    if (in_string) {
      // Skips the escaped character, so that \" does not end the string. In {"a":"\"["} the
      // bracket belongs to the string and the depth stays 1.
      if (c == '\\')
        ++at;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The loop ends once `deepest` passes the limit, so the rest of a line that is too deep is
      // not scanned.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closing bracket without an opening one is left for the parser to refuse; without the
      // depth > 0 test the unsigned depth would wrap around.
      --depth;
    }
  }
  return deepest;
}

// A line's object, or a TraceError naming the line.
Json parse_line(std::string_view line, std::size_t number) {
  // This has to come before Json::parse, which would build the whole tree first.
  if (nesting(line, kMaxNesting) > kMaxNesting)
    throw TraceError(number, "nests deeper than " + std::to_string(kMaxNesting) +
                                 " levels of arrays and objects");
  try {
    return Json::parse(line);
  } catch (const Json::exception& error) {
    throw TraceError(number, "not JSON: " + message_of(error));
  }
}

// Reads one line's object, taking each key it knows and failing on any it does not.
class LineReader {
 public:
  // Keeps a reference, and take() returns pointers into the object, so the object must outlive the
  // reader and those pointers.
  LineReader(const Json& object, std::size_t line) : object_(object), line_(line) {}

  [[noreturn]] void fail(const std::string& message) const { throw TraceError(line_, message); }

  const Json* take(const std::string& key) {
    const auto found = object_.find(key);
    if (found == object_.end()) return nullptr;
    // Noted as soon as the key is found, whatever its value: finish() asks only whether a key is
    // known.
    taken_.push_back(key);
    return &*found;
  }
  const Json& need(const std::string& key) {
    const Json* value = take(key);
    if (value == nullptr) fail("\"" + key + "\" is missing");
    return *value;
  }
  std::int64_t integer(const std::string& key, std::int64_t low, std::int64_t high) {
    return integer_of(need(key), key, low, high);
  }
  std::int64_t integer_of(const Json& value, const std::string& key, std::int64_t low,
                          std::int64_t high) const {
    if (!value.is_number_integer()) fail("\"" + key + "\" must be a whole number");
    // Compared unsigned before the conversion: 18446744073709551615 would turn into -1 as an int64
    // and could pass a range that allows negative numbers. The cast needs `high` to be zero or
    // more.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(high))
      fail("\"" + key + "\" is out of range");
    const auto number = value.get<std::int64_t>();
    if (number < low || number > high) fail("\"" + key + "\" is out of range");
    return number;
  }
  std::string text(const std::string& key) {
    const Json& value = need(key);
    if (!value.is_string()) fail("\"" + key + "\" must be a text");
    return value.get<std::string>();
  }
  std::optional<std::string> optional_text(const std::string& key) {
    const Json* value = take(key);
    // An absent key and a null count as the same: no text.
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_string()) fail("\"" + key + "\" must be a text");
    return value->get<std::string>();
  }
  // A text of the board's, kept as characters U+0000 to U+00FF.
  std::optional<std::string> optional_bytes(const std::string& key) {
    const auto characters = optional_text(key);
    if (!characters) return std::nullopt;
    auto bytes = characters_as_bytes(*characters);
    if (!bytes) fail("\"" + key + "\" holds a character above \\u00ff");
    return bytes;
  }
  bool boolean(const std::string& key) {
    const Json& value = need(key);
    if (!value.is_boolean()) fail("\"" + key + "\" must be true or false");
    return value.get<bool>();
  }
  std::string hex(const std::string& key) {
    const Json* value = take(key);
    // Absent bytes read as empty, but a value that is present and is not hexadecimal text fails.
    if (value == nullptr) return {};
    const auto bytes = value->is_string() ? from_hex(value->get<std::string>()) : std::nullopt;
    if (!bytes) fail("\"" + key + "\" must be hexadecimal bytes");
    return *bytes;
  }
  // To be called after the last take(): a key not asked for by then is unknown. So "flags" is
  // accepted in an open event and refused in a close event.
  void finish() const {
    for (const auto& [key, value] : object_.items())
      if (std::ranges::find(taken_, key) == taken_.end()) fail("unknown key \"" + key + "\"");
  }

 private:
  const Json& object_;
  std::size_t line_;
  std::vector<std::string> taken_;
};

// Reads one side's fields by name, in the order the line has them. A field the shape has only for
// the other side is refused like an unknown one, and check() then judges the set as a whole.
Fields read_fields(LineReader& reader, const Json& object, const RecordShape& shape, Side side,
                   const std::string& where) {
  if (!object.is_object()) reader.fail("\"" + where + "\" must be an object");
  Fields fields;
  for (const auto& [name, value] : object.items()) {
    const Field* field = field_named(shape, name);
    if (field == nullptr || !on_side(*field, side))
      reader.fail(std::string(shape.name)
                      .append(": unknown field \"")
                      .append(name)
                      .append("\" in \"")
                      .append(where)
                      .append("\""));
    const bool holds_bytes = field->type == FieldType::Text || field->type == FieldType::Bytes;
    const std::string what = std::string(shape.name) + ": field \"" + name + "\" must be ";
    // Every type other than Text and Bytes is held as a number.
    if (!holds_bytes) {
      if (!value.is_number_integer()) reader.fail(what + "a whole number");
      // Any int64 passes at this step; the conversion itself is what integer_of guards here.
      fields.push_back({name, reader.integer_of(value, name, INT64_MIN, INT64_MAX)});
      continue;
    }
    // A value that is no string and a string that does not decode both end as nullopt, so one
    // message covers both.
    const auto bytes = !value.is_string() ? std::nullopt
                       : field->type == FieldType::Text
                           ? characters_as_bytes(value.get<std::string>())
                           : from_hex(value.get<std::string>());
    if (!bytes)
      reader.fail(what + (field->type == FieldType::Text ? "a text of characters up to \\u00ff"
                                                         : "a text of hexadecimal bytes"));
    fields.push_back({name, *bytes});
  }
  if (const auto problem = check(shape, fields, side))
    reader.fail(std::string(shape.name) + ": " + *problem + " in \"" + where + "\"");
  return fields;
}

Header read_header(const Json& object) {
  // Tested before a LineReader is used, so that some other JSON file is reported as having no
  // trace header and not as lacking a key.
  if (!object.is_object() || !object.contains("format"))
    throw TraceError(1, R"(no trace header (the first line holds "format": ")" +
                            std::string(kFormatName) + "\")");
  LineReader reader(object, 1);
  const std::string format = reader.text("format");
  if (format != kFormatName) reader.fail("unknown trace format \"" + format + "\"");
  const std::int64_t version = reader.integer("version", 0, INT32_MAX);
  // Compared before the remaining keys are read, so a trace of another version is refused for its
  // version and not for a key this reader does not know.
  if (version != kFormatVersion)
    reader.fail("unknown format version " + std::to_string(version) + " (this reader knows " +
                std::to_string(kFormatVersion) + ")");
  Header header;
  header.library_version = reader.optional_text("library_version");
  // The model and firmware are decoded from characters back to bytes, as header_line encoded them;
  // the library version is taken as it stands.
  header.model = reader.optional_bytes("model");
  header.firmware = reader.optional_bytes("firmware");
  header.architecture = reader.text("architecture");
  header.byte_order = reader.text("byte_order");
  if (header.byte_order != "little" && header.byte_order != "big")
    reader.fail(R"("byte_order" must be "little" or "big")");
  header.time = reader.text("time");
  header.unix_ms = reader.integer("unix_ms", 0, INT64_MAX);
  header.from_simulator = reader.boolean("from_simulator");
  reader.finish();
  return header;
}

// The "event" key decides which further keys are taken. The result and errno belong to every kind
// and are read after the branches, and finish() then refuses whatever the kind does not have.
Event read_event(const Json& object, std::size_t line) {
  if (!object.is_object()) throw TraceError(line, "an event must be a JSON object");
  LineReader reader(object, line);
  Event event;
  event.line = line;
  event.seq = static_cast<std::uint64_t>(reader.integer("seq", 1, INT64_MAX));
  event.ms = reader.integer("ms", 0, INT64_MAX);
  // May be absent, in which case event.pid keeps its default; event_line writes it each time.
  if (const Json* pid = reader.take("pid"))
    event.pid = reader.integer_of(*pid, "pid", 0, INT32_MAX);
  const std::string kind = reader.text("event");
  if (kind == "open") {
    event.kind = EventKind::Open;
    event.flags = static_cast<int>(reader.integer("flags", INT32_MIN, INT32_MAX));
    if (reader.text("path") != "/dev/kovrane") reader.fail(R"("path" must be "/dev/kovrane")");
  } else if (kind == "close") {
    event.kind = EventKind::Close;
  } else if (kind == "request") {
    event.kind = EventKind::Request;
    const Json& code = reader.need("code");
    std::optional<std::uint32_t> number;
    // The code may be a text, as event_line writes it, or a plain number: "0x1009" and 4105 mean
    // the same request.
    if (code.is_string())
      number = qeva::text::parse_integer<std::uint32_t>(code.get<std::string>());
    if (code.is_number_unsigned()) number = code.get<std::uint32_t>();
    if (!number) reader.fail(R"("code" must be a request code such as "0x1009")");
    event.code = *number;
    // The shape has to be known before the fields, because it gives their names and types.
    event.shape = record_shape(*number);
    if (event.shape == nullptr) reader.fail("unknown request code " + code_text(*number));
    const std::string name = reader.text("name");
    // The name repeats what the code already says, so a line where the two disagree is refused and
    // neither is trusted over the other.
    if (name != event.shape->name)
      reader.fail("request " + code_text(*number) + " is " + std::string(event.shape->name) +
                  ", not " + name);
    if (const Json* null_address = reader.take("null_address")) {
      if (!null_address->is_boolean()) reader.fail("\"null_address\" must be true or false");
      event.null_address = null_address->get<bool>();
    }
    const Json* fields = reader.take("fields");
    event.fields = read_fields(reader, fields != nullptr ? *fields : kNoFields, *event.shape,
                               Side::Request, "fields");
    event.bytes = reader.hex("bytes");
    if (const Json* reply = reader.take("reply")) {
      if (!reply->is_object()) reader.fail("\"reply\" must be an object");
      // The reply gets a reader of its own, because the outer finish() sees only "reply" itself
      // and not the keys within it. It carries the same line number for its messages.
      LineReader inner(*reply, line);
      event.has_reply = true;
      const Json* reply_fields = inner.take("fields");
      event.reply_fields = read_fields(reader, reply_fields != nullptr ? *reply_fields : kNoFields,
                                       *event.shape, Side::Reply, "reply");
      event.reply_bytes = inner.hex("bytes");
      inner.finish();
    }
  } else {
    reader.fail("unknown event \"" + kind + "\" (open, request or close)");
  }
  event.result = reader.integer("result", INT32_MIN, INT32_MAX);
  event.error = static_cast<int>(reader.integer("errno", 0, INT32_MAX));
  reader.finish();
  return event;
}

}  // namespace

// Small hexadecimal digits without padding: 4105 gives "0x1009" and 18 gives "0x12".
std::string code_text(std::uint32_t code) {
  std::ostringstream text;
  text << "0x" << std::hex << code;
  return text.str();
}

std::string describe(const RecordShape* shape, const Fields& fields) {
  if (shape == nullptr) return "an unknown request";
  std::string text = std::string(shape->name) + " {";
  // Kept in a variable because items() refers to the object, which as a temporary could be gone
  // before the loop runs.
  const Json values = fields_json(*shape, fields);
  bool first = true;
  for (const auto& [name, value] : values.items()) {
    // Values are shown as in a trace line, so texts keep their quotes: a number 1 and a text x
    // read as {a=1, b="x"}.
    text += (first ? "" : ", ") + name + "=" + value.dump(-1, ' ', true);
    first = false;
  }
  return text + "}";
}

// A quick look at one line, without the checks of read_event. A header gives 0, which cannot be
// mistaken for an event read_event accepts, as those start at 1.
std::optional<std::uint64_t> sequence_of(std::string_view line) {
  if (nesting(line, kMaxNesting) > kMaxNesting) return std::nullopt;
  // With exceptions turned off, a line that is not JSON gives a discarded value, which is no
  // object and so ends in nullopt below.
  const Json object = Json::parse(line, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  if (object.contains("format")) return 0;
  const auto seq = object.find("seq");
  if (seq == object.end() || !seq->is_number_unsigned()) return std::nullopt;
  return seq->get<std::uint64_t>();
}

std::string header_line(const Header& header) {
  Json object{{"format", kFormatName}, {"version", kFormatVersion}};
  // What is not known is left out and not written as null; optional_text reads both the same way.
  if (header.library_version) object["library_version"] = *header.library_version;
  if (header.model) object["model"] = bytes_as_characters(*header.model);
  if (header.firmware) object["firmware"] = bytes_as_characters(*header.firmware);
  object["architecture"] = header.architecture;
  object["byte_order"] = header.byte_order;
  object["time"] = header.time;
  object["unix_ms"] = header.unix_ms;
  object["from_simulator"] = header.from_simulator;
  return line_of(object);
}

std::string event_line(const Event& event) {
  Json object{{"seq", event.seq}, {"ms", event.ms}, {"pid", event.pid}};
  switch (event.kind) {
    case EventKind::Open:
      object["event"] = "open";
      object["path"] = "/dev/kovrane";
      object["flags"] = event.flags;
      break;
    case EventKind::Close:
      object["event"] = "close";
      break;
    case EventKind::Request:
      object["event"] = "request";
      object["code"] = code_text(event.code);
      // Without a shape there is nothing to name or encode the fields by, so the line holds the
      // code, a null name, the result and the errno.
      if (event.shape == nullptr) {
        object["name"] = nullptr;
        break;
      }
      object["name"] = event.shape->name;
      // Written only when true; without the key, read_event leaves the event's default.
      if (event.null_address) object["null_address"] = true;
      object["fields"] = fields_json(*event.shape, event.fields);
      object["bytes"] = to_hex(event.bytes);
      // A missing "reply" is how read_event knows that there was none, so an empty reply is still
      // written, with its empty fields and bytes.
      if (event.has_reply)
        object["reply"] = Json{{"fields", fields_json(*event.shape, event.reply_fields)},
                               {"bytes", to_hex(event.reply_bytes)}};
      break;
  }
  object["result"] = event.result;
  object["errno"] = event.error;
  return line_of(object);
}

// Goes line by line and stops at the first bad one with a TraceError, so a caller gets either the
// whole trace or none of it, apart from a cut last line.
Trace read_trace(std::string_view text) {
  Trace trace;
  std::size_t number = 0;
  std::uint64_t last_seq = 0;
  bool have_header = false;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    // A last line without its line end is not parsed, even if its JSON looks complete. Its number
    // goes into cut_line and the events before it are kept.
    if (end == std::string_view::npos) {
      trace.cut_line = number;  // written by a program killed in the middle of it
      break;
    }
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    // Blank lines are not skipped: an empty text is not JSON and is refused.
    const Json object = parse_line(line, number);
    if (!have_header) {
      trace.header = read_header(object);
      have_header = true;
      continue;
    }
    Event event = read_event(object, number);
    // Numbers must rise but may leave gaps: 4 then 7 is fine, 7 then 7 is not. The first event
    // passes because last_seq starts at 0 and read_event demands at least 1.
    if (event.seq <= last_seq)
      throw TraceError(number, "\"seq\" " + std::to_string(event.seq) + " does not follow " +
                                   std::to_string(last_seq));
    last_seq = event.seq;
    trace.events.push_back(std::move(event));
  }
  // Reached with no whole line at all, so a cut line here can only be the header.
  if (!have_header)
    throw TraceError(1, trace.cut_line ? "the header line is cut short"
                                       : "no trace header (the trace is empty)");
  return trace;
}

Trace load_trace(const std::string& path) {
  const FileText file = read_regular_file(path, kMaxTraceSize, Links::Follow);
  if (file.problem != FileText::Problem::None)
    throw TraceError(0, problem_text(file, kMaxTraceSize));
  return read_trace(file.text);
}

}  // namespace sim::trace
