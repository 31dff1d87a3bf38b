#!/usr/bin/env bash
# Line coverage of a parser as reached by a corpus, to tell how far a fuzzing run got.
#   tests/fuzz/coverage.sh <target> <corpus directory>...
#   e.g. tests/fuzz/coverage.sh settings_fuzz /tmp/settings-corpus tests/fuzz/settings_seeds
# Builds the target with clang's source coverage (no sanitizers) in build/fuzz-coverage,
# runs every input of the directories once and prints llvm-cov's report for the files of
# the parser that target is about.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ $# -ge 2 ] || { sed -n '2,3p' "$0"; exit 64; }
target=$1; shift

case $target in
  pe_version_fuzz)      files=(src/install/pe_version.cpp) ;;
  channel_pointer_fuzz) files=(src/channel/channel_check.cpp src/channel/channel_validators.cpp
                               src/channel/package_entry.cpp) ;;
  install_journal_fuzz) files=(src/install/install_journal.cpp) ;;
  settings_fuzz)        files=(src/core/settings.cpp) ;;
  net_config_fuzz)      files=(src/install/net_config.cpp) ;;
  content_range_fuzz)   files=(src/net/download_file.cpp) ;;
  *) echo "unknown target: $target" >&2; exit 64 ;;
esac

build=build/fuzz-coverage
flags="-fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping"
cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DKEX_BUILD_FUZZ=ON -DKEX_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
cmake --build "$build" --target "$target"

profiles=$(mktemp -d)
trap 'rm -rf "$profiles"' EXIT
LLVM_PROFILE_FILE="$profiles/%p.profraw" "$build/tests/fuzz/$target" -runs=0 "$@" 2>&1 | grep -E 'INITED|files found' || true
llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"
# The build may record paths relative to its own directory (ccache with a base directory
# does that); map them back to the source tree, where the file names select.
report=(-instr-profile="$profiles/merged.profdata" -path-equivalence="$PWD/$build/../..,$PWD"
        -Xdemangler=c++filt)
llvm-cov report "$build/tests/fuzz/$target" "${report[@]}" "${files[@]/#/$PWD/}"
llvm-cov report -show-functions "$build/tests/fuzz/$target" "${report[@]}" "${files[@]/#/$PWD/}"
