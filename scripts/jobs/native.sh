# the test suite, Debug, warnings as errors (build/dev)
job_native() { suite dev; }
