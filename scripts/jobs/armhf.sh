# the test suite built for 32-bit ARM, run under qemu-user
job_packages=(g++-arm-linux-gnueabihf qemu-user)
job_armhf() { suite armhf; }
