#!/usr/bin/env bash
# Builds the Debian package of the agent from the Release build that the README's run
# command makes (scripts/build-agent.sh): the program, the systemd unit, its settings file
# and the man page. Prints the path of the .deb.
#
#   scripts/package-deb.sh [--build-dir DIR] [--out DIR]
#
# With --build-dir, the program already built in DIR is packaged as it is (CI's release
# build); without, build-agent.sh builds it in build/release. The package goes to
# build/package. Its Depends come from dpkg-shlibdeps, each library's minimum raised to the
# version installed here: setup-deps.sh brings those to the newest the distribution offers,
# so the package asks for its security fixes. The compiler's and the C library's runtimes
# keep the minimum their symbols need.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build=""
out="$root/build/package"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$(realpath -m "$2")"; shift 2 ;;
    --out) out="$(realpath -m "$2")"; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--out DIR]" >&2; exit 2 ;;
  esac
done

"$root/scripts/setup-deps.sh" package >&2
if [ -z "$build" ]; then
  build="$(dirname "$("$root/scripts/build-agent.sh")")"
elif [ ! -x "$build/corvane-agent" ]; then
  echo "package-deb: no program in $build" >&2
  exit 1
fi

name=corvane-agent
# A Debian version has no "-" of its own in a native package: 0.1.0-dev becomes 0.1.0~dev,
# which also sorts before the 0.1.0 release.
upstream=$(sed -n 's/^CORVANE_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
version=${upstream//-/\~}
arch=$(dpkg --print-architecture)
maintainer="${CORVANE_DEB_MAINTAINER:-Corvane Agent Team <agent@corvane.io>}"
src="$root/packaging/deb"

work="$out/work"
rm -rf "$work"
pkg="$work/$name"
mkdir -p "$pkg/DEBIAN" "$pkg/usr/bin" "$pkg/lib/systemd/system" "$pkg/etc/default" \
  "$pkg/usr/share/man/man1" "$pkg/usr/share/doc/$name/examples" "$pkg/usr/share/lintian/overrides"

install -m 755 "$build/corvane-agent" "$pkg/usr/bin/$name"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$pkg/usr/bin/$name"
install -m 644 "$src/$name.service" "$pkg/lib/systemd/system/$name.service"
install -m 644 "$src/$name.default" "$pkg/etc/default/$name"
install -m 644 "$src/copyright" "$pkg/usr/share/doc/$name/copyright"
install -m 644 "$src/60-corvane-agent.conf" "$pkg/usr/share/doc/$name/examples/"
install -m 644 "$src/lintian-overrides" "$pkg/usr/share/lintian/overrides/$name"
gzip -9n <"$src/$name.1" >"$pkg/usr/share/man/man1/$name.1.gz"
# The changelog's date is the last commit's, so the same tree gives the same package.
date=$(git -C "$root" log -1 --format=%cD 2>/dev/null || date -R)
printf '%s (%s) unstable; urgency=medium\n\n  * Built from the repository.\n\n -- %s  %s\n' \
  "$name" "$version" "$maintainer" "$date" | gzip -9n >"$pkg/usr/share/doc/$name/changelog.gz"
chmod 644 "$pkg/usr/share/man/man1/$name.1.gz" "$pkg/usr/share/doc/$name/changelog.gz"

# dpkg-shlibdeps reads a source package's control file: a minimal one of its own.
mkdir -p "$work/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O -e"$pkg/usr/bin/$name" | sed -n 's/^shlibs:Depends=//p')
depends=()
IFS=',' read -ra entries <<<"$shlibs"
for entry in "${entries[@]}"; do
  entry="${entry# }"
  dep="${entry%% *}"
  case "$dep" in
    libc6 | libgcc-s1 | libstdc++6) depends+=("$entry") ;;
    *)
      installed=$(dpkg-query -W -f='${Version}' "$dep")
      depends+=("$dep (>= $installed)")
      ;;
  esac
done
depends_line=$(printf '%s, ' "${depends[@]}")
depends_line=${depends_line%, }

cat >"$pkg/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
Depends: $depends_line
Section: net
Priority: optional
Description: network-monitoring agent
 Lives inside a network and keeps testing the way out: ICMP echo to the
 default gateway, public targets by ICMP, TCP connect and HTTPS judged by a
 majority quorum, DNS through the host's resolver and a public one, and a
 detailed HTTPS fetch with captive-portal detection. Results are kept in a
 durable spool and uploaded in batches to the service.
 .
 The package runs the agent as a hardened systemd service.
EOF
echo "/etc/default/$name" >"$pkg/DEBIAN/conffiles"
for script in postinst prerm postrm; do
  install -m 755 "$src/$script" "$pkg/DEBIAN/$script"
done
(cd "$pkg" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) >"$pkg/DEBIAN/md5sums"
chmod 644 "$pkg/DEBIAN/md5sums" "$pkg/DEBIAN/control" "$pkg/DEBIAN/conffiles"

deb="$out/${name}_${version}_${arch}.deb"
rm -f "$deb"
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb" >/dev/null
echo "$deb"
