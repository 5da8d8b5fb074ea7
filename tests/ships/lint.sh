#!/usr/bin/env bash
# Format, static analysis and the manual page: any finding fails.
set -euo pipefail
source_dir=$1
build_dir=$2
cd "$source_dir"
sources=(*.cpp system/* claim/* hints/* tools/*.cpp tools/*.h tests/*/*.cpp tests/*/*.h)
# What this machine compiles: the Windows build's own file only its
# compiler sees.
compiled=(mbpeek.cpp system/*.cpp claim/*.cpp hints/*.cpp tools/*.cpp)
compiled=("${compiled[@]/*_windows.cpp/}")
compiled=(${compiled[@]})

echo "clang-format"
clang-format --dry-run -Werror "${sources[@]}"
echo "clang-tidy"
# A file at a time, as many at once as there are cores.
printf '%s\0' "${compiled[@]}" |
    xargs -0 -n 1 -P "$(nproc)" clang-tidy -p "$build_dir" --quiet
echo "cppcheck"
# Newer releases say when they cut their analysis short; that is news about
# the tool, not a finding about the code.
cppcheck --enable=warning,style,performance,portability --std=c++17 --error-exitcode=1 \
    --inline-suppr --quiet --suppress=normalCheckLevelMaxBranches \
    $(pkg-config --cflags-only-I libmodbus) "${compiled[@]}"
echo "groff"
warnings=$(groff -man -Tutf8 -ww -z "$build_dir/mbpeek.1" 2>&1)
[ -z "$warnings" ] || { echo "$warnings" >&2; exit 1; }
echo "clean"
