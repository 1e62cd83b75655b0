// Timing settings of the digital channels and the output diagnostics: filter, pulse,
// pulse-count, diag.
#include <algorithm>
#include <array>

#include "arguments.hpp"
#include "board.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "output.hpp"
#include "qevaapi.h"

namespace qevactl {
namespace {

using Values = std::vector<std::int64_t>;

// One per-channel setting of several values, with its per-channel and bulk operations.
struct Setting {
  // The subcommand's name, also used in its usage errors.
  std::string name;
  std::string help;
  // Selects the channel family that run requires, counts and checks channel numbers against.
  bool input;  // input channels (else output channels)
  // Names in the order of the values in every Values row. They are the JSON keys as written here;
  // the table shows them with hyphens.
  std::vector<std::string> fields;
  // Lowest and highest accepted value for each field, so it needs as many entries as fields, in
  // the same order.
  std::vector<std::pair<std::int64_t, std::int64_t>> limits;
  std::function<Values(int, std::int32_t)> get;
  // Takes the number of channels, not a channel, and returns one row for each, starting with
  // channel 0.
  std::function<std::vector<Values>(int, std::int32_t)> get_all;
  std::function<void(int, std::int32_t, const Values&)> set;
  // Takes the number of channels and a single row of values, which is given to all of them.
  std::function<void(int, std::int32_t, const Values&)> set_all;
};

// Values are held in 64 bits but the library takes 32; parsing against this range is what lets i32
// narrow them without loss.
constexpr std::pair<std::int64_t, std::int64_t> kInt32{INT32_MIN, INT32_MAX};
constexpr std::pair<std::int64_t, std::int64_t> kFlag{0, 1};  // shown as a JSON boolean

std::int32_t i32(std::int64_t value) { return static_cast<std::int32_t>(value); }

// Builds the table that drives the three commands. The lambdas hide the differing library
// signatures, so run and show handle every setting alike; a new setting needs an entry here and a
// slot in the arguments array of add_timing_commands.
std::vector<Setting> settings() {
  std::vector<Setting> list;
  list.push_back(
      {"filter",
       "Input filter minimum signal widths: show all or CH, set CH HIGH LOW, or --all HIGH LOW",
       true,
       {"high", "low"},
       {kInt32, kInt32},
       [](int handle, std::int32_t channel) {
         std::int32_t high = 0;
         std::int32_t low = 0;
         check(DI_GetDiFilterMiniSignalWidth(handle, channel, &high, &low),
               "DI_GetDiFilterMiniSignalWidth");
         return Values{high, low};
       },
       [](int handle, std::int32_t count) {
         // The library fills plain arrays, so both must have an entry per channel before the call.
         std::vector<std::int32_t> highs(static_cast<std::size_t>(count));
         std::vector<std::int32_t> lows(highs.size());
         check(DI_GetDiFilterMiniSignalWidthAll(handle, count, highs.data(), lows.data()),
               "DI_GetDiFilterMiniSignalWidthAll");
         // The library answers in columns, one array per field, while show wants one row per
         // channel.
         std::vector<Values> rows;
         for (std::size_t n = 0; n < highs.size(); ++n) rows.push_back({highs[n], lows[n]});
         return rows;
       },
       [](int handle, std::int32_t channel, const Values& v) {
         check(DI_SetDiFilterMiniSignalWidth(handle, channel, i32(v[0]), i32(v[1])),
               "DI_SetDiFilterMiniSignalWidth");
       },
       [](int handle, std::int32_t count, const Values& v) {
         // The bulk call wants a value for each channel, so the one given is repeated: with 4
         // channels, HIGH 100 becomes 100, 100, 100, 100.
         const std::vector<std::int32_t> highs(static_cast<std::size_t>(count), i32(v[0]));
         const std::vector<std::int32_t> lows(highs.size(), i32(v[1]));
         check(DI_SetDiFilterMiniSignalWidthAll(handle, count, highs.data(), lows.data()),
               "DI_SetDiFilterMiniSignalWidthAll");
       }});
  list.push_back(
      {"pulse",
       "Pulse output widths and delays: show all or CH, set CH HIGH_WIDTH LOW_WIDTH "
       "HIGH_TO_LOW LOW_TO_HIGH, or --all with the four values",
       false,
       {"high_width", "low_width", "high_to_low_delay", "low_to_high_delay"},
       {kInt32, kInt32, kInt32, kInt32},
       [](int handle, std::int32_t channel) {
         // The order here, in the bulk calls and in the field names must agree, since values are
         // matched by position alone.
         std::array<std::int32_t, 4> v{};
         check(DO_GetPulseOutputWidthAndDelayTime(handle, channel, &v[0], &v[1], &v[2], &v[3]),
               "DO_GetPulseOutputWidthAndDelayTime");
         return Values(v.begin(), v.end());
       },
       [](int handle, std::int32_t count) {
         std::array<std::vector<std::int32_t>, 4> v;
         for (auto& column : v) column.resize(static_cast<std::size_t>(count));
         check(DO_GetPulseOutputWidthAndDelayTimeAll(handle, count, v[0].data(), v[1].data(),
                                                     v[2].data(), v[3].data()),
               "DO_GetPulseOutputWidthAndDelayTimeAll");
         std::vector<Values> rows;
         for (std::size_t n = 0; n < v[0].size(); ++n)
           rows.push_back({v[0][n], v[1][n], v[2][n], v[3][n]});
         return rows;
       },
       [](int handle, std::int32_t channel, const Values& v) {
         check(DO_SetPulseOutputWidthAndDelayTime(handle, channel, i32(v[0]), i32(v[1]), i32(v[2]),
                                                  i32(v[3])),
               "DO_SetPulseOutputWidthAndDelayTime");
       },
       [](int handle, std::int32_t count, const Values& v) {
         // One array per field, each repeating that field's value for every channel.
         std::array<std::vector<std::int32_t>, 4> columns;
         for (std::size_t i = 0; i < 4; ++i)
           columns[i].assign(static_cast<std::size_t>(count), i32(v[i]));
         check(DO_SetPulseOutputWidthAndDelayTimeAll(handle, count, columns[0].data(),
                                                     columns[1].data(), columns[2].data(),
                                                     columns[3].data()),
               "DO_SetPulseOutputWidthAndDelayTimeAll");
       }});
  list.push_back(
      {"pulse-count",
       "Pulse output count and continue flag: show all or CH, set CH CONTINUE COUNT, or --all "
       "CONTINUE COUNT",
       false,
       {"continue", "count"},
       {kFlag, kInt32},
       [](int handle, std::int32_t channel) {
         // The flag is a byte in the library's interface, unlike the 32-bit count, so the two need
         // separate variables and arrays.
         std::uint8_t continuing = 0;
         std::int32_t count = 0;
         check(DO_GetPulseOutputCount(handle, channel, &continuing, &count),
               "DO_GetPulseOutputCount");
         return Values{continuing, count};
       },
       [](int handle, std::int32_t count) {
         std::vector<std::uint8_t> continues(static_cast<std::size_t>(count));
         std::vector<std::int32_t> counts(continues.size());
         check(DO_GetPulseOutputCountAll(handle, count, continues.data(), counts.data()),
               "DO_GetPulseOutputCountAll");
         std::vector<Values> rows;
         for (std::size_t n = 0; n < counts.size(); ++n) rows.push_back({continues[n], counts[n]});
         return rows;
       },
       [](int handle, std::int32_t channel, const Values& v) {
         // The kFlag limits leave only 0 or 1, so the cast to a byte loses nothing.
         check(DO_SetPulseOutputCount(handle, channel, static_cast<std::uint8_t>(v[0]), i32(v[1])),
               "DO_SetPulseOutputCount");
       },
       [](int handle, std::int32_t count, const Values& v) {
         const std::vector<std::uint8_t> continues(static_cast<std::size_t>(count),
                                                   static_cast<std::uint8_t>(v[0]));
         const std::vector<std::int32_t> counts(continues.size(), i32(v[1]));
         check(DO_SetPulseOutputCountAll(handle, count, continues.data(), counts.data()),
               "DO_SetPulseOutputCountAll");
       }});
  return list;
}

// Prints rows for consecutive channels, rows[0] being channel first: one row with first 3 is shown
// as channel 3. Each row must have a value for every field.
void show(const Setting& setting, std::int32_t first, const std::vector<Values>& rows) {
  Json channels = Json::array();
  for (std::size_t n = 0; n < rows.size(); ++n) {
    Json channel{{"channel", first + static_cast<std::int32_t>(n)}};
    // A field counts as a flag when its limits equal kFlag, so any field limited to 0 and 1
    // appears as true or false in JSON. The human table prints the number.
    for (std::size_t i = 0; i < setting.fields.size(); ++i)
      channel[setting.fields[i]] =
          setting.limits[i] == kFlag ? Json(rows[n][i] != 0) : Json(rows[n][i]);
    channels.push_back(channel);
  }
  report(Json{{"channels", channels}}, [&] {
    std::vector<std::string> headings{"channel"};
    // Taken by value because the underscores are replaced in the copy; the JSON keys stay as they
    // are.
    for (std::string field : setting.fields) {
      std::replace(field.begin(), field.end(), '_', '-');
      headings.push_back(field);
    }
    Table table(headings);
    for (std::size_t n = 0; n < rows.size(); ++n) {
      std::vector<std::string> cells{std::to_string(first + static_cast<std::int32_t>(n))};
      for (const std::int64_t value : rows[n]) cells.push_back(std::to_string(value));
      table.add(cells);
    }
    return table.text();
  });
}

// Text i is checked with the name and limits of field i, so there must be no more texts than
// fields; run checks the count first.
Values parse_values(const Setting& setting, const std::vector<std::string>& texts) {
  Values values;
  for (std::size_t i = 0; i < texts.size(); ++i)
    values.push_back(number_argument(texts[i], setting.fields[i], setting.limits[i].first,
                                     setting.limits[i].second));
  return values;
}

// Carries out one command in one of four forms: set all channels, show all, show one, or set one.
// After a set the values are read back through the library, so the output is what it reports and
// not an echo of the arguments.
void run(const Setting& setting, const std::vector<std::string>& arguments, bool all) {
  Board board;
  const Family family = setting.input ? Family::DigitalInputs : Family::DigitalOutputs;
  board.require(family);
  const auto total = static_cast<std::int32_t>(board.total(family));
  const std::size_t fields = setting.fields.size();
  // With --all there is no channel argument, so the count must match the fields exactly; --all
  // without values is refused, not taken as a request to show.
  if (all) {
    if (arguments.size() != fields)
      usage_error(setting.name + " --all takes " + std::to_string(fields) + " values");
    // The values are parsed while the call's arguments are evaluated, hence before anything is
    // written.
    setting.set_all(board.handle(), total, parse_values(setting, arguments));
    show(setting, 0, setting.get_all(board.handle(), total));
    return;
  }
  if (arguments.empty()) {
    show(setting, 0, setting.get_all(board.handle(), total));
    return;
  }
  // For filter, with two fields, "5" shows channel 5 and "5 100 200" sets it; "5 100" is refused,
  // so a setting is not written in part.
  if (arguments.size() != 1 && arguments.size() != fields + 1)
    usage_error(setting.name + " takes CH alone or CH with " + std::to_string(fields) + " values");
  const std::int32_t channel = board.channel(arguments[0], family);
  // The first argument is the channel; the rest are exactly the field values, by the check above.
  if (arguments.size() > 1)
    setting.set(board.handle(), channel,
                parse_values(setting, {arguments.begin() + 1, arguments.end()}));
  show(setting, channel, {setting.get(board.handle(), channel)});
}

void diagnostics(const std::string& count_text) {
  Board board;
  board.require(Family::DigitalOutputs);
  // One less than the number of outputs, used both as the default and as the upper limit: with 16
  // outputs, 15 bytes are read and a COUNT of 16 is out of range.
  const std::int64_t most = board.total(Family::DigitalOutputs) - 1;
  const auto count =
      static_cast<std::int32_t>(count_text.empty() ? most
                                                   : number_argument(count_text, "COUNT", 0, most,
                                                                     " on the " + board.model()));
  // The buffer has a fixed size whatever count is, so count must not exceed QEVA_DIAGNOSTIC_SIZE;
  // only the first count bytes are shown. A count of 0 gives an empty list.
  std::array<std::uint8_t, QEVA_DIAGNOSTIC_SIZE> block{};
  check(DO_GetDiagnostic(board.handle(), count, block.data()), "DO_GetDiagnostic");
  const std::vector<std::uint8_t> bytes(block.begin(), block.begin() + count);
  report(Json{{"bytes", bytes}}, [&] {
    std::string text = "diagnostic bytes (" + std::to_string(count) + ")";
    for (const std::uint8_t byte : bytes) text += " " + hex(byte, 2);
    return text + "\n";
  });
}

}  // namespace

// Registers the commands and binds their arguments; nothing touches the board here, as the actions
// run only after parsing has succeeded.
void add_timing_commands(CLI::App& app) {
  struct Arguments {
    std::vector<std::string> values;
    bool all = false;
  };
  // Static, like the arguments below: the parser writes into them and the actions read them after
  // this function has returned, through the pointers taken in the loop.
  static const std::vector<Setting> kSettings = settings();
  // One slot for each entry of kSettings, matched by index, so the size must grow with that list.
  static std::array<Arguments, 3> arguments;
  for (std::size_t i = 0; i < kSettings.size(); ++i) {
    const Setting* setting = &kSettings[i];
    Arguments* given = &arguments[i];
    auto* command = app.add_subcommand(setting->name, setting->help);
    // The parser only bounds the number of words, from none to a channel plus all values, such as
    // 0 to 3 for filter. The exact count depends on --all and is checked in run.
    command
        ->add_option("ARGS", given->values,
                     "CH alone to show it; CH and the values to set it; the values alone with "
                     "--all")
        ->expected(0, static_cast<int>(setting->fields.size()) + 1);
    command->add_flag("--all", given->all, "Set every channel to the values given");
    // Captures the two pointers by value, since the loop's own variables are gone when the action
    // runs.
    set_action(command, [setting, given] { run(*setting, given->values, given->all); });
  }

  auto* diag = app.add_subcommand(
      "diag",
      "Output diagnostic bytes: the first COUNT (default: outputs - 1, the most the "
      "library hands back)");
  // Stays empty when COUNT is not given, which diagnostics takes as a request for the default.
  static std::string count;
  diag->add_option("COUNT", count, "Number of bytes");
  set_action(diag, [] { diagnostics(count); });
}

}  // namespace qevactl
