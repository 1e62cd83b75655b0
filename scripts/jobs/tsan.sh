# the test suite under ThreadSanitizer
job_tsan() { suite tsan; }
