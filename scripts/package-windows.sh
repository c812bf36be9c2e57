#!/usr/bin/env bash
# Makes the Windows bundle: a zip with corvane-agent.exe and README.txt for Windows users,
# from a Windows build (see README, "The Windows build"). Prints the path of the zip.
#
#   scripts/package-windows.sh [--build-dir DIR] [--out DIR]
#
# DIR defaults to build/win, the zip goes to build/package. The program must run on a
# Windows with nothing installed: it fails here when it imports a DLL that Windows does
# not ship.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/win"
out="$root/build/package"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$(realpath -m "$2")"; shift 2 ;;
    --out) out="$(realpath -m "$2")"; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--out DIR]" >&2; exit 2 ;;
  esac
done

exe="$build/corvane-agent.exe"
[ -f "$exe" ] || { echo "package-windows: no $exe" >&2; exit 1; }

# DLLs of every Windows 10 and 11 x64 installation.
declare -A system_dll
for dll in advapi32 bcrypt crypt32 dnsapi gdi32 iphlpapi kernel32 msvcrt mswsock ncrypt \
  normaliz ntdll ole32 oleaut32 rpcrt4 secur32 shell32 shlwapi ucrtbase user32 userenv \
  version winhttp wldap32 ws2_32; do
  system_dll[$dll.dll]=1
done
foreign=()
while read -r dll; do
  lower=${dll,,}
  case "$lower" in
    api-ms-win-*) ;;  # API sets, resolved by the system itself
    *) [ -n "${system_dll[$lower]:-}" ] || foreign+=("$dll") ;;
  esac
done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
if [ ${#foreign[@]} -gt 0 ]; then
  echo "package-windows: corvane-agent.exe needs DLLs Windows does not ship: ${foreign[*]}" >&2
  exit 1
fi

upstream=$(sed -n 's/^CORVANE_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
name="corvane-agent-${upstream}-windows-x64"
stage="$out/$name"
rm -rf "$stage"
mkdir -p "$stage"
x86_64-w64-mingw32-strip -o "$stage/corvane-agent.exe" "$exe"
# Line ends for Notepad.
sed 's/$/\r/' "$root/packaging/windows/README.txt" >"$stage/README.txt"
zip="$out/$name.zip"
rm -f "$zip"
(cd "$out" && zip -q -X -r "$zip" "$name")
rm -rf "$stage"
echo "$zip"
