#!/usr/bin/env bash
# The game patch with its servers and its launcher, end to end under Wine
# (a display must be set):
#
#   SelfUpdate.sh ZVK PROGRAM NEXT KEYS STAMPED WORK
#
# ZVK, PROGRAM and NEXT are the built zvk.exe, VardmoorUpdater.exe and
# VardmoorUpdaterNext.exe (the same program with the next version), KEYS
# the build tree's signing-keys folder, STAMPED the stamped programs' folder.
#
# 1. lighttpd on a free loopback port serves a key text, the address text
#    of the next installer and its archive ("zvk pack" of the stripped NEXT
#    as Installer.exe, a read-me and a prepatch.lst of "extract " lines,
#    signed with the build's strong key by SignArchive.py, not appended).
# 2. The sample game patch (GamePatchTest.sh) with "ProductType",
#    "DecryptionKeyURL" and "ReplacementInstallerURL" in its product table
#    fetches the key and, in the background, files the next installer under
#    the all-users data folder (removed first), which is awaited before OK;
#    then the filed tree and lighttpd's access log are printed.
# 3. The demo launcher (Installer/Tools/DemoLauncher/) patches a fresh copy
#    of the game with the same patch: every message is printed, the
#    installer's exit code must be 0 and the copy's files the new ones.
#    Under Wine its start refuses the filed replacement, since every folder
#    reads back as the prefix user's, and runs itself.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
zvk=$1 program=$2 next=$3 keys=$4 stamped=$5 work=$6
win() { printf 'Z:%s' "${1//\//\\}"; }
run() { "$top/tools/wine-run" "$@"; }
failures=0
fail() { echo "   FAILED: $*"; failures=$((failures + 1)); }

rm -rf "$work"; mkdir -p "$work/server/www" "$work/stage"
out=$work/server lifetime=1800
. "$top/core/TestSupport/Servers.sh"
key='HKLM\Software\Vardmoor Entertainment\Emberhold'
finish() { stop_recorded; run reg delete "$key" /f >/dev/null 2>&1; true; }
trap finish EXIT

echo "== the servers of the game patch"
own=$(/usr/bin/python3 -c "import pefile, sys; f = pefile.PE(sys.argv[1]).VS_FIXEDFILEINFO[0]
print(f.FileVersionLS & 0xFFFF)" "$program")
i686-w64-mingw32-strip --strip-debug -o "$work/stage/Installer.exe" "$next"
printf 'The next Emberhold updater.\r\n' >"$work/stage/ReadMe.txt"
printf '# unpacked by the installer that downloads it\r\nextract Installer.exe\r\nextract ReadMe.txt\r\n' \
  >"$work/stage/prepatch.lst"
run "$zvk" pack "$(win "$work/replacement.zvk")" "$(win "$work/stage")" >/dev/null
python3 "$top/core/Source/Packages/Zorvak/ArchiveSignatureKeys.py" raw "$keys/strong.pem" "$work/strong"
python3 "$top/Installer/Sample/SignArchive.py" "$work/replacement.zvk" "$work/strong"
rm -f "$work/strong-d.bin"
: >"$out/access.log"
: >"$out/servers.log"
start_lighttpd 'server.modules += ( "mod_accesslog" )' "accesslog.filename = \"$out/access.log\"" \
  'accesslog.format = "%r %s %b"' 'mimetype.assign = ( "" => "application/octet-stream" )' || exit 1
server=http://127.0.0.1:$lighttpd_port
printf 'the key of patch 2.0.2' >"$out/www/key.txt"
printf '%s/Emberhold-next.zvk\n' "$server" >"$out/www/Emberhold-$own-Win.txt"
cp "$work/replacement.zvk" "$out/www/Emberhold-next.zvk"
export VARDMOOR_PRODUCT_DATA_LINES="ProductType                   Emberhold
DecryptionKeyURL              $server/key.txt
ReplacementInstallerURL       $server/%s-%d-%s.txt"
echo "   lighttpd at $server: key.txt, Emberhold-$own-Win.txt, Emberhold-next.zvk ($(stat -c %s "$work/replacement.zvk") bytes)"
echo "   the product table gains:"
sed 's/^/      /' <<<"$VARDMOOR_PRODUCT_DATA_LINES"

data=$(WINEPREFIX=${VARDMOOR_WINEPREFIX:-$top/build/wineprefix} winepath -u 'C:\ProgramData' 2>/dev/null)
rm -rf "$data/Vardmoor"
filed=$data/Vardmoor/InstallerReplacements/Emberhold/4.0.0.700/Installer.exe
# The filed folder appears whole: it is renamed into place.
export VARDMOOR_BEFORE_OK="for i in \$(seq 600); do [ -f '$filed' ] && exit 0; sleep 0.2; done; exit 1"
bash "$top/Installer/Sample/GamePatch/GamePatchTest.sh" "$zvk" "$program" "$keys" "$stamped" "$work/game-patch" ||
  fail "the game patch"
unset VARDMOOR_BEFORE_OK

echo "== the next installer, filed in the background"
(cd "$data" && find Vardmoor | LC_ALL=C sort | sed 's/^/   /')
cmp "$filed" "$work/stage/Installer.exe" && echo "   Installer.exe is the served one: $(sha256sum <"$filed")" ||
  fail "no filed Installer.exe equal to the served one"
echo "== lighttpd's access log"
# lighttpd writes its log late: a SIGHUP, then a request of its own marks
# the end of what came before.
kill -HUP "$(ps -o pid= --ppid "$lighttpd_pid" | tr -d ' ')" 2>/dev/null || true
python3 -c "import urllib.request, sys
try: urllib.request.urlopen(sys.argv[1] + '/end-of-log', timeout=10)
except Exception: pass" "$server"
for _ in $(seq 50); do grep -q end-of-log "$out/access.log" && break; sleep 0.2; done
sed 's/^/   /' "$out/access.log"
for name in key.txt "Emberhold-$own-Win.txt" Emberhold-next.zvk; do
  grep -q "^GET /$name HTTP/1.1 200" "$out/access.log" || fail "no GET of $name"
done

echo "== the demo launcher patches a fresh copy of the game"
bash "$top/Installer/Sample/GamePatch/MakeGamePatch.sh" "$zvk" "$program" "$keys" "$stamped" "$work/fresh" >/dev/null ||
  fail "the fresh game"
game=$work/fresh/game
gamepath=$(win "$game"); gamepath=${gamepath//\\//}
run reg add "$key" /v InstallPath /t REG_SZ /d "$gamepath" /f >/dev/null
run reg add "$key" /v UninstallPath /t REG_SZ /d "$(win "$game/Uninstall/Uninstall.exe")" /f >/dev/null
code=0
python3 "$top/Installer/Tools/DemoLauncher/DemoLauncher.py" "$top/tools/wine-run" "$work/fresh/patch/EmberholdPatch.exe" \
  >"$work/launcher.txt" 2>&1 || code=$?
tr -d '\r' <"$work/launcher.txt" | sed 's/^/   /'
[ "$code" = 0 ] || fail "the launched patch ended with $code"
for want in 'hello 1001 0' 'status: ' 'progress 1000000/1000000' 'asking to show the progress window' 'answer 0' \
  'install complete'; do
  grep -qF "$want" "$work/launcher.txt" || fail "the launcher never heard \"$want\""
done
grep -q 'Not launching replacement installer' "$work/launcher.txt" ||
  fail "the filed replacement was not refused, as Wine keeps no owners"
while read -r kind where name new; do
  [ "$kind" = file ] || continue
  cmp "$game/${where//\\//}" "$name" && echo "   patched: $where" || fail "$where"
done <"$work/fresh/new/expected.txt"

[ "$failures" = 0 ] && echo "self-update and launcher: ok" || { echo "self-update and launcher: $failures failures"; exit 1; }
