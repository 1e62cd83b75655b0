# qevad's MQTT front end against Debian's Mosquitto broker (started by the tests on 127.0.0.1):
# its unit tests; every model's topics, qualities, deadband, last will, writes, broker loss and
# catch-up, reloads, passwords and TLS (tests/qevad/test_mqtt.py); the Sparkplug B edge node,
# decoded by Eclipse Tahu's sparkplug-payload from npm (tests/qevad/test_sparkplug.py); a
# hundred daemons on one broker, plain and Sparkplug (tests/qevad/test_mqtt_scale.py, figures
# in its output)
job_packages=(libmosquitto-dev mosquitto mosquitto-clients python3-paho-mqtt python3-pytest openssl
              libnanopb-dev nanopb nodejs)
job_mqtt() {
  local build=$daemon_build
  build_daemon qevad qevad_tests qevad_modbus_client kovrane-sim qevasim || return 1
  tests/sparkplug/install || return 1
  echo "== unit tests"
  "$build/tests/qevad/qevad_tests" --gtest_brief=1 --gtest_filter='*Mqtt*:*Sparkplug*:*EdgeNode*' ||
    return 1
  echo "== the publisher and the edge node with a broker"
  QEVAD_BUILD="$build" /usr/bin/python3 -m pytest -p no:cacheprovider -q tests/qevad/test_mqtt.py \
    tests/qevad/test_sparkplug.py || return 1
  echo "== a hundred daemons on one broker, plain and Sparkplug"
  QEVAD_BUILD="$build" /usr/bin/python3 -m pytest -p no:cacheprovider -s -q \
    tests/qevad/test_mqtt_scale.py
}
