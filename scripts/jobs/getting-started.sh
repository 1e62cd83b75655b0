# the commands of docs/getting-started.md, in a fresh clone: build, qevactl on the simulated
# board, the packages, the wheel in a venv, qevad over Modbus, MQTT and HTTP (build/getting-started)
job_packages=(git iproute2 util-linux curl mbpoll mosquitto mosquitto-clients dpkg-dev file
              python3-build python3-venv python3-pip python3-setuptools python3-wheel)
job_getting-started() { scripts/check-getting-started; }
