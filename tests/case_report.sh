# Sourced by the test scripts that run several cases in one CTest test: each
# case counted and named, failures with their problems, one closing line.

CASES_PASSED=0
CASES_FAILED=0

# report NAME PROBLEMS: the case passed when PROBLEMS is empty.
report() {
    if [ -z "$2" ]; then
        CASES_PASSED=$((CASES_PASSED + 1))
        echo "ok: $1"
    else
        CASES_FAILED=$((CASES_FAILED + 1))
        echo "FAILED: $1: $2"
    fi
}

# report_summary LABEL: the closing line; false when a case failed, or
# when none ran.
report_summary() {
    echo "$1: $CASES_PASSED passed, $CASES_FAILED failed"
    [ "$CASES_FAILED" -eq 0 ] && [ "$CASES_PASSED" -gt 0 ]
}
