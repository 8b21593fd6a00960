#!/usr/bin/env bash
# tools/path-calls on a small tree of its own, then on the source:
#
#   PathCallsTest.sh TOP WORK
#
# The small tree plants what the check must name (a call by path that the
# list lacks, written across lines; an entry no call matches any more) beside
# what it must pass over (the checked forms with a base, comments and
# strings, declarations and definitions, a member of that name of another
# class, the file layer and the tests). Then the source itself must pass:
# every call by path in it is listed with its reason.
set -uo pipefail
top=$1 work=$2
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

rm -rf "$work"; mkdir -p "$work/Installer/Source/Repack" "$work/core/Source/System/File" "$work/tools"
cat >"$work/Installer/Source/Repack/Target.cpp" <<'EOF'
// IOFileUnit::Create(nullptr, working.c_str(), 0x247) in a comment
IOUnit* IOFileUnit::Create(IOUnitContainer* container, const char* path, uint32_t flags)
{
    return nullptr;
}
InstallResult ReadFileIntoBuffer(const std::string& path, std::vector<uint8_t>& buffer);
void Write(InstallerFile& file, ConflictManager& manager, const std::string& working, const std::string& base)
{
    const char* text = "File::Delete(working)";
    file.Open(working, base);
    file.Create(working, 0, base);
    manager.DeleteFile(1, working);
    IOUnit* unit = IOFileUnit::Create(nullptr,
                                      working.c_str(), 0x247);
    file.Open(working);
}
EOF
printf 'bool Open(const char* p) { return File::Open(p, 0, nullptr); }\n' >"$work/core/Source/System/File/Own.cpp"
printf 'void T() { File::Delete("x"); }\n' >"$work/Installer/Source/Repack/TargetTest.cpp"
cat >"$work/tools/path-calls.list" <<'EOF'
# a comment
Installer/Source/Repack/Target.cpp | file.Open(working) | read only: a planted entry
Installer/Source/Repack/Target.cpp | File::Move(a, b) | an entry whose call is gone
EOF
code=0
out=$(python3 "$top/tools/path-calls" "$work" 2>&1) || code=$?
printf '%s\n' "$out" | sed 's/^/   /'
[ "$code" = 1 ] || fail "the small tree: exit code $code, not 1"
[ "$(printf '%s\n' "$out" | grep -c 'goes by path')" = 1 ] || fail "not exactly one call named"
printf '%s\n' "$out" | grep -q 'Target.cpp:13: IOFileUnit::Create(nullptr, working.c_str(), 0x247) goes by path' ||
  fail "the call across two lines not named at its first line"
printf '%s\n' "$out" | grep -q 'path-calls.list:3: .* no longer calls File::Move(a, b)' ||
  fail "the stale entry not named"

echo "== the source"
python3 "$top/tools/path-calls" "$top" | sed 's/^/   /'
[ "${PIPESTATUS[0]}" = 0 ] || fail "the source has calls by path the list does not allow"

[ "$failures" = 0 ] && echo "path calls: passed" || echo "path calls: $failures failure(s)"
exit $((failures > 0))
