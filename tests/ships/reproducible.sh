#!/usr/bin/env bash
# Two builds of the same source, in different folders, with the same
# SOURCE_DATE_EPOCH must give byte-identical binaries whose banner shows
# that moment in UTC.
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

export SOURCE_DATE_EPOCH=1700000000
for build in first second-with-a-longer-path; do
    cmake -S "$source_dir" -B "$work/$build" >/dev/null
    cmake --build "$work/$build" --target mbpeek >/dev/null
done

cmp "$work/first/mbpeek" "$work/second-with-a-longer-path/mbpeek"
banner=$("$work/first/mbpeek" | head -n 1) || true
expected=" on Nov 14 2023 at 22:13:20"
if [[ $banner != *"$expected" ]]; then
    echo "banner '$banner' does not end with '$expected'" >&2
    exit 1
fi
echo "identical binaries; $banner"
