# the test suite under AddressSanitizer (leak detection on) + UBSan
job_asan() { suite asan; }
