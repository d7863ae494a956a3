#!/usr/bin/env bash
# Sets up, then builds and runs the whole test suite: the normal build, the address/undefined
# sanitizer build, the threading tests under the thread sanitizer, a format check and a short run
# of each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=$(nproc)
fuzz_seconds=${LARK_FUZZ_SECONDS:-20}

step() { printf '\n==== %s ====\n' "$*"; }

for preset in default asan; do
    step "build and test: $preset"
    cmake --preset "$preset" -DLARK_WERROR=ON
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done

step "threading tests: tsan"
cmake --preset tsan -DLARK_WERROR=ON
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/support/tsan.supp" \
    ctest --preset tsan -j "$jobs"

step "format check"
cmake --build --preset default --target format-check

step "fuzz targets (${fuzz_seconds}s each)"
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
# Each target with the folder of its seeds under fuzz/corpus.
fuzz_targets=(
    fuzz_text_message:text
    fuzz_binary_message:binary
    fuzz_safe_path:safe_path
    fuzz_config_file:config
    fuzz_url_parser:url_parser
    fuzz_site_lists:site_lists
    fuzz_wql:wql
    fuzz_job_parser:job_parser
    fuzz_job_group_parser:job_group
    fuzz_file_info:file_info
)
for entry in "${fuzz_targets[@]}"; do
    target=${entry%%:*}
    seeds=${entry#*:}
    corpus=$(mktemp -d)
    cp fuzz/corpus/"$seeds"/* "$corpus"/ 2>/dev/null || true
    build/fuzz/fuzz/"$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 "$corpus"
    rm -rf "$corpus"
done

step "all tests passed"
