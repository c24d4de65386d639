#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for the given number of
# seconds, in parallel. Fails on a build error, a crash or a sanitizer report.
#   run-fuzzers.sh <source dir> <build dir> <rawkit generated dir> [seconds]
set -euo pipefail
src=$(realpath -m "$1")
build=$(realpath -m "$2")
generated=$(realpath -m "$3")
seconds=${4:-60}

cxx=$(command -v clang++-14 || command -v clang++ || true)
cc=$(command -v clang-14 || command -v clang || true)
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "run-fuzzers: clang is not installed (scripts/install-deps installs it)" >&2
  exit 1
fi

cmake -S "$src/tests/fuzz/clang" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMERE_SOURCE_DIR="$src" -DQUILLMERE_RAWKIT_GENERATED_DIR="$generated" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j 4 >"$build.build.log" 2>&1 || { tail -n 80 "$build.build.log"; exit 1; }

# Seeds that carry this build's decoder name, so the fuzzers start from
# headers that pass the decoder check and reach the deeper rules.
decoder=$(sed -n 's/.*librawVersionText = "\(.*\)";/LibRaw \1/p' "$generated/RAWKitBuildConfig.h")
seeds="$build/seeds"
mkdir -p "$seeds/worker_output" "$seeds/worker_diagnostics" "$seeds/jpeg_entropy" "$seeds/jpeg_pieces" "$seeds/tiff_reader"
{ printf '{"version":2,"decoder":"%s","width":32,"height":24,"nativeWidth":64,"nativeHeight":48,"orientation":1,"longEdge":32}\n' "$decoder"
  head -c $((32 * 24 * 3)) /dev/zero; } >"$seeds/worker_output/preview"
{ printf '{"version":1,"decoder":"%s","width":4,"height":4,"nativeWidth":10,"nativeHeight":10,"cropX":3,"cropY":3,"orientation":6,"hasAF":true,"afX":0.25,"afY":0.25,"afWidth":0.5,"afHeight":0.5}\n' "$decoder"
  head -c $((4 * 4 * 3)) /dev/zero; } >"$seeds/worker_output/focus"

# The real camera JPEGs, each read as a whole file (a last byte of 0), and
# for the decode in pieces as a stream given whole (a header whose first
# byte says so, its other 18 bytes 0, and no edits).
for f in "$src"/tests/data/camera/*.jpg; do
  { cat "$f"; printf '\000'; } >"$seeds/jpeg_entropy/$(basename "$f")"
  { printf '\010'; head -c 18 /dev/zero; cat "$f"; } >"$seeds/jpeg_pieces/$(basename "$f")"
done

# The heads of the real RAW files (their directories lie near the start) and
# the EXIF blocks of the camera JPEGs, for the TIFF reader.
for f in "$src"/tests/data/camera/*.{dng,nef,arw,cr2,orf,rw2,pef,raf}; do
  if [ -e "$f" ]; then head -c 100000 "$f" >"$seeds/tiff_reader/$(basename "$f")"; fi
done
for f in "$src"/tests/data/camera/*.jpg; do
  head -c 100000 "$f" >"$seeds/tiff_reader/$(basename "$f")"
done

export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
pids=()
names=(fuzz_worker_output fuzz_worker_diagnostics fuzz_jpeg_entropy fuzz_jpeg_pieces fuzz_tiff_reader)
for name in "${names[@]}"; do
  corpus="$build/corpus/${name#fuzz_}"
  mkdir -p "$corpus" "$build/artifacts"
  "$build/$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=100000 \
    -artifact_prefix="$build/artifacts/$name-" -print_final_stats=1 \
    "$corpus" "$src/tests/fuzz/corpus/${name#fuzz_}" "$seeds/${name#fuzz_}" >"$build/$name.log" 2>&1 &
  pids+=($!)
done
for i in "${!names[@]}"; do
  if wait "${pids[$i]}"; then
    echo "${names[$i]}: $(grep -E '^stat::number_of_executed_units' "$build/${names[$i]}.log" || echo ran) in ${seconds}s, no finding"
    grep -E "^${names[$i]}: " "$build/${names[$i]}.log" | tail -n 1 || true
  else
    status=1
    echo "${names[$i]}: FAILED" >&2
    tail -n 60 "$build/${names[$i]}.log" >&2
  fi
done
exit $status
