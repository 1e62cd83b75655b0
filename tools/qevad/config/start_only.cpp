/*
 * Compares the running configuration with a newly read one and lists, in a fixed order, the
 * settings that differ and take effect only at a start. A listener's details are compared only
 * when it is enabled on both sides; otherwise the change of its enabled key says enough.
 */
#include "config/start_only.hpp"

#include "config.hpp"

namespace qevad {

std::vector<std::string> start_only_changes(const Config& running, const Config& next) {
  std::vector<std::string> changed;
  const auto note = [&](bool differs, const char* key) {
    if (differs) changed.emplace_back(key);
  };
  // A listener's address matters only where it runs before and after.
  const bool modbus = running.modbus.enabled && next.modbus.enabled;
  note(running.modbus.enabled != next.modbus.enabled, "modbus.enabled");
  // A port going from 502 to 1502 gives "modbus.listen"; if the listener is switched off as well,
  // only "modbus.enabled" is listed.
  note(modbus && !(running.modbus.listen == next.modbus.listen), "modbus.listen");

  const MbapsConfig& mbaps = running.mbaps;
  note(mbaps.enabled != next.mbaps.enabled, "mbaps.enabled");
  note(mbaps.enabled && next.mbaps.enabled &&
           (mbaps.host != next.mbaps.host || mbaps.port != next.mbaps.port),
       "mbaps.listen");

  // The panel reads all of [http] and [https] when it starts.
  const HttpConfig& http = running.http;
  const HttpConfig& n = next.http;
  note(http.enabled != n.enabled, "http.enabled");
  // Compared field by field, so a new HttpConfig field goes unreported until it gets a line here.
  if (http.enabled && n.enabled) {
    note(!(http.listen == n.listen), "http.listen");
    note(http.host_names != n.host_names, "http.host_names");
    note(http.writes != n.writes, "http.writes");
    note(http.confirm_outputs != n.confirm_outputs, "http.confirm_outputs");
    note(http.token_file != n.token_file, "http.token_file");
    note(http.generated_token_file != n.generated_token_file, "http.generated_token_file");
    note(http.max_event_rate != n.max_event_rate, "http.max_event_rate");
    note(http.heartbeat != n.heartbeat, "http.heartbeat_ms");
    note(http.max_streams != n.max_streams, "http.max_streams");
    note(!(running.https == next.https), "https");
  }

  // Other [mqtt] changes are not listed, nor are those in [sparkplug], [tls] or [roles].
  note(running.mqtt.enabled != next.mqtt.enabled, "mqtt.enabled");
  return changed;
}

}  // namespace qevad
