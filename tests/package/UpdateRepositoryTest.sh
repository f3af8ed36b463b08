#!/usr/bin/env bash
# The update repository end to end, as apt sees it: scripts/publish-repo
# builds and signs the channel's repository, a loopback HTTP server
# serves it, and apt in a private root (its own configuration, lists, cache
# and dpkg database; the machine's apt and dpkg state untouched) installs one
# version through the source entry and keyring the package ships, upgrades
# to the next, and refuses a repository signed by another key.
#
#   UpdateRepositoryTest.sh SOURCE_DIR BUILD_DIR
#
# The packages are the real one, made by cpack from the test build tree at
# two versions, with the source entry and keyring of a build that names a
# repository: the project configured with one (a second, configure-only
# tree), its update-source install component and conffiles added to the
# package (the test tree itself names none). The libraries the package
# depends on are entered into the private dpkg database as the machine has
# them, so that apt installs the package alone.
set -euo pipefail
if [[ $(id -u) -ne 0 ]] || ! unshare --mount --propagation private true 2>/dev/null; then
  echo "SKIP: apt's private root needs a mount namespace of its own, which takes root"
  exit 77
fi
source_dir="$1"
build="$2"
publish_repo() { timeout 120 "$source_dir/scripts/publish-repo" "$@"; }
plist_value() { grep -A1 "<key>$2</key>" "$1" | sed -nE 's|.*<string>(.*)</string>.*|\1|p'; }
channel=$(plist_value "$build/Corvane.app/Contents/Info.plist" CorvaneBuildChannel)
if [[ "$channel" == production ]]; then
  package=corvane other_channel=staging other_package=corvane-staging
else
  package=corvane-staging other_channel=production other_package=corvane
fi
source_entry="etc/apt/sources.list.d/corvane-$channel.sources"
keyring="etc/apt/keyrings/corvane-$channel-archive-keyring.gpg"
arch=$(dpkg --print-architecture)

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  for home in "$work"/gnupg-*; do
    [[ -d "$home" ]] && gpgconf --homedir "$home" --kill all >/dev/null 2>&1
  done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
export LANG=C.UTF-8 LC_ALL=C.UTF-8 LANGUAGE=
export HOME="$work/home"
mkdir -p "$HOME"

# Two throwaway signing keys: the channel's, and another that must be refused.
for name in channel other; do
  home="$work/gnupg-$name"
  mkdir -m 700 "$home"
  timeout 60 gpg --batch --homedir "$home" --passphrase '' --quick-gen-key "Corvane $name <$name@example.invalid>" \
    ed25519 sign never >/dev/null 2>&1
  gpg --batch --homedir "$home" --armor --export >"$work/$name.asc" 2>/dev/null
done
gpg --batch --homedir "$work/gnupg-channel" --armor --export-secret-keys >"$work/channel-secret.asc"

# The repository's server, on a port of its own choosing.
mkdir -p "$work/www"
python3 -u -m http.server --bind 127.0.0.1 --directory "$work/www" 0 >"$work/server.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -nE 's/^Serving HTTP on .* port ([0-9]+) .*/\1/p' "$work/server.log")
  [[ -n "$port" ]] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
[[ -n "$port" ]] || { echo "FAIL: the HTTP server did not start: $(cat "$work/server.log")" >&2; exit 1; }
url="http://127.0.0.1:$port/corvane"
repo="$work/www/corvane"

# The build settings: refused when they cannot make a working source, and
# with them the package's update-source component is the entry and keyring.
configure() {
  local tree="$1"
  shift
  cmake -S "$source_dir" -B "$tree" -DCORVANE_BUILD_TOOLS=OFF -DCORVANE_BUILD_TESTS=OFF "$@" >"$tree.log" 2>&1
}
while IFS='|' read -r why expected settings; do
  read -ra settings <<<"$settings"
  tree="$work/refused"
  if configure "$tree" "${settings[@]}"; then
    fail "configure accepted $why"
  elif ! tr -s ' \n' '  ' <"$tree.log" | grep -qF "$expected"; then
    fail "configure refused $why without saying '$expected': $(grep -A2 'CMake Error' "$tree.log")"
  fi
  rm -rf "$tree" "$tree.log"
done <<EOF
a repository without a key|needs CORVANE_UPDATE_KEYRING|-DCORVANE_UPDATE_REPOSITORY_URL=$url
a key without a repository|needs CORVANE_UPDATE_REPOSITORY_URL|-DCORVANE_UPDATE_KEYRING=$work/channel.asc
a URL that is not http|must be an http or https URL|-DCORVANE_UPDATE_REPOSITORY_URL=ftp://example.invalid/ -DCORVANE_UPDATE_KEYRING=$work/channel.asc
a secret key|holds a secret key|-DCORVANE_UPDATE_REPOSITORY_URL=$url -DCORVANE_UPDATE_KEYRING=$work/channel-secret.asc
a file that is no key|holds no OpenPGP public key|-DCORVANE_UPDATE_REPOSITORY_URL=$url -DCORVANE_UPDATE_KEYRING=$source_dir/README.md
EOF
# A URL with a line break would add fields of its own to the entry.
if configure "$work/refused" "-DCORVANE_UPDATE_REPOSITORY_URL=$url
Signed-By: /tmp/x" "-DCORVANE_UPDATE_KEYRING=$work/channel.asc"; then
  fail "configure accepted a URL with a line break"
fi
rm -rf "$work/refused" "$work/refused.log"

# The test build's Info.plist and package agree: a build without a
# repository (the default) ships no source.
cmake --install "$build" --component update-source --prefix "$work/build-source" >/dev/null
mkdir -p "$work/build-source"
shipped_by_build=$(cd "$work/build-source" && find . -type f | sort | tr '\n' ' ')
if [[ -z "$(plist_value "$build/Corvane.app/Contents/Info.plist" CorvaneUpdateRepository)" ]]; then
  [[ -z "$shipped_by_build" ]] || fail "a build without a repository ships $shipped_by_build"
else
  [[ "$shipped_by_build" == "./$keyring ./$source_entry " ]] || fail "a build with a repository ships $shipped_by_build"
fi

configured="$work/configured"
configure "$configured" "-DCORVANE_CHANNEL=$channel" "-DCORVANE_UPDATE_REPOSITORY_URL=$url" \
  "-DCORVANE_UPDATE_KEYRING=$work/channel.asc" ||
  { cat "$configured.log" >&2; exit 1; }
cmake --install "$configured" --component update-source --prefix "$work/shipped" >/dev/null
[[ "$(plist_value "$configured/Corvane.app/Contents/Info.plist" CorvaneUpdateRepository)" == "$url" ]] ||
  fail "Info.plist's CorvaneUpdateRepository is not $url"
[[ "$(plist_value "$configured/Corvane.app/Contents/Info.plist" CorvaneUpdateKeyring)" == "/$keyring" ]] ||
  fail "Info.plist's CorvaneUpdateKeyring is not /$keyring"
[[ "$(cat "$configured/package/conffiles")" == "/$source_entry"$'\n'"/$keyring" ]] ||
  fail "the conffiles: $(cat "$configured/package/conffiles")"
grep -q "CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA.*conffiles" "$configured/CPackConfig.cmake" ||
  fail "cpack does not put the conffiles into the package"
# lintian reserves installing a source for *-apt-source packages: an error
# that scripts/package would stop at, overridden for this one file.
grep -qxF "$package: package-installs-apt-sources [$source_entry]" "$configured/package/lintian-overrides" ||
  fail "the lintian overrides do not allow the source entry"
# The keyring is binary, the key's public part alone.
[[ "$(head -c 5 "$work/shipped/$keyring")" != "-----" ]] || fail "the shipped keyring is armored"
gpg --batch --homedir "$work/gnupg-other" --with-colons --show-keys "$work/shipped/$keyring" >"$work/shipped-keys" 2>/dev/null
grep -q '^pub:' "$work/shipped-keys" && ! grep -qE '^(sec|ssb):' "$work/shipped-keys" ||
  fail "the shipped keyring: $(cat "$work/shipped-keys")"

# The real package at a version, with the source entry and keyring.
real_deb() {
  local version="$1" out="$work/cpack-$1"
  if ! cpack --config "$build/CPackConfig.cmake" -B "$out" -D "CPACK_PACKAGE_VERSION=$version" \
    -D "CPACK_INSTALLED_DIRECTORIES=$work/shipped;/" \
    -D "CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA=$configured/package/conffiles" >"$out.log" 2>&1; then
    echo "FAIL: cpack: $(tail -20 "$out.log")" >&2
    exit 1
  fi
  mv "$out/${package}_${version}_$arch.deb" "$work/${package}_$version.deb"
  rm -rf "$out"
}
real_deb 0.1.0
real_deb 0.2.0
[[ "$(dpkg-deb --info "$work/${package}_0.2.0.deb" conffiles)" == "/$source_entry"$'\n'"/$keyring" ]] ||
  fail "the package's conffiles: $(dpkg-deb --info "$work/${package}_0.2.0.deb" conffiles)"

# make_deb NAME VERSION: a small package with neither source nor keyring.
make_deb() {
  local name="$1" version="$2"
  local tree="$work/deb-$name-$version"
  mkdir -p "$tree/DEBIAN"
  cat >"$tree/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: Corvane developers <support@corvane.com>
Description: the update repository's test package
CONTROL
  dpkg-deb --root-owner-group -Zgzip --build "$tree" "$work/${name}_$version.deb" >/dev/null
}

# The publish script: no key, no repository.
if publish_repo --channel "$channel" --output "$repo" "$work/${package}_0.1.0.deb" >"$work/publish.log" 2>&1; then
  fail "publish-repo ran without a signing key"
fi
grep -q "no signing key" "$work/publish.log" || fail "publish-repo without a key said: $(cat "$work/publish.log")"
[[ ! -e "$repo" ]] || fail "publish-repo without a key left $repo"
# Nor with a key the packages do not trust: their users would refuse it.
if publish_repo --channel "$channel" --output "$repo" --gnupg-home "$work/gnupg-other" "$work/${package}_0.1.0.deb" \
  >"$work/publish.log" 2>&1; then
  fail "publish-repo signed with a key the package does not trust"
fi
grep -q "does not accept" "$work/publish.log" || fail "publish-repo with the wrong key said: $(cat "$work/publish.log")"
[[ ! -e "$repo" ]] || fail "publish-repo with the wrong key left $repo"

publish_repo --channel "$channel" --output "$repo" --key-file "$work/channel-secret.asc" "$work/${package}_0.1.0.deb" \
  >"$work/publish.log" 2>&1 || { cat "$work/publish.log" >&2; exit 1; }
for file in "dists/$channel/Release" "dists/$channel/InRelease" "dists/$channel/Release.gpg" \
  "dists/$channel/main/binary-$arch/Packages.xz" "pool/main/c/$package/${package}_0.1.0_$arch.deb"; do
  [[ -f "$repo/$file" ]] || fail "the repository has no $file"
done
# The other channel may share the folder: its suite and pool stay apart.
cp "$repo/dists/$channel/InRelease" "$work/channel-InRelease"
make_deb "$other_package" 0.1.0
publish_repo --channel "$other_channel" --output "$repo" --key-file "$work/channel-secret.asc" \
  "$work/${other_package}_0.1.0.deb" >"$work/publish.log" 2>&1 ||
  fail "publishing $other_channel beside $channel: $(cat "$work/publish.log")"
grep -q "warning: .*carries no" "$work/publish.log" || fail "a package without a source went without a warning"
cmp -s "$repo/dists/$channel/InRelease" "$work/channel-InRelease" || fail "publishing $other_channel changed $channel"
for suite in "$channel:$package" "$other_channel:$other_package"; do
  listed=$(sed -n 's/^Package: //p' "$repo/dists/${suite%%:*}/main/binary-$arch/Packages" 2>/dev/null | sort -u)
  [[ "$listed" == "${suite#*:}" ]] || fail "the ${suite%%:*} suite lists: $listed"
done
[[ -f "$repo/corvane-$channel-archive-keyring.gpg" && -f "$repo/corvane-$other_channel-archive-keyring.gpg" ]] ||
  fail "the folder lost a channel's public key: $(ls "$repo")"

# Publishing the same again changes nothing but the signatures; another file
# under a published version is refused.
publish_repo --channel "$channel" --output "$repo" --key-file "$work/channel-secret.asc" "$work/${package}_0.1.0.deb" \
  >"$work/publish.log" 2>&1 || fail "publishing 0.1.0 again failed: $(cat "$work/publish.log")"
grep -q "already published" "$work/publish.log" || fail "publishing 0.1.0 again said: $(cat "$work/publish.log")"
dpkg-deb -R "$work/${package}_0.2.0.deb" "$work/impostor"
sed -i 's/^Version: .*/Version: 0.1.0/' "$work/impostor/DEBIAN/control"
dpkg-deb --root-owner-group -Zgzip --build "$work/impostor" "$work/impostor.deb" >/dev/null
if publish_repo --channel "$channel" --output "$repo" --key-file "$work/channel-secret.asc" "$work/impostor.deb" \
  >"$work/publish.log" 2>&1; then
  fail "publish-repo replaced a published 0.1.0 with another file"
fi
grep -q "differs from" "$work/publish.log" || fail "republishing another 0.1.0 said: $(cat "$work/publish.log")"

# apt in a private root: APT_CONFIG is read before anything else, so Dir
# moves every configuration part, list, cache and the dpkg database under the
# root; dpkg installs there. Nothing of apt's is configured there but what
# the package installs.
root="$work/root"
mkdir -p "$root/etc/apt/apt.conf.d" "$root/etc/apt/preferences.d" "$root/etc/apt/sources.list.d" \
  "$root/etc/apt/keyrings" "$root/etc/apt/trusted.gpg.d" "$root/var/lib/apt/lists/partial" \
  "$root/var/cache/apt/archives/partial" "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" \
  "$root/var/lib/dpkg/triggers" "$root/var/log"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
for dependency in $(dpkg-deb --field "$work/${package}_0.1.0.deb" Depends | tr ',' '\n' | awk '{ print $1 }'); do
  version=$(dpkg-query -W -f='${Version}\n' "$dependency" 2>/dev/null | head -1)
  [[ -n "$version" ]] || { echo "FAIL: the package depends on $dependency, which this machine lacks" >&2; exit 1; }
  printf 'Package: %s\nStatus: install ok installed\nMaintainer: this machine\nArchitecture: %s\nVersion: %s\nDescription: %s\n\n' \
    "$dependency" "$arch" "$version" "as this machine has it" >>"$root/var/lib/dpkg/status"
  touch "$root/var/lib/dpkg/info/$dependency.list"
done
cat >"$root/apt.conf" <<CONF
Dir "$root/";
Dir::State::status "$root/var/lib/dpkg/status";
Dir::Log "$root/var/log";
Debug::NoLocking "true";
APT::Sandbox::User "root";
Acquire::Retries "0";
Acquire::http::Timeout "10";
DPkg::Options { "--root=$root"; "--log=/dev/null"; "--force-not-root"; };
DPkg::Use-Pty "false";
CONF
export APT_CONFIG="$root/apt.conf"

apt_in_root() {
  # Signed-By names the keyring by its absolute path, which Dir does not
  # move: in a mount namespace of this command's own, the root's /etc/apt
  # is /etc/apt.
  timeout 60 unshare --mount --propagation private sh -c \
    'mount --bind "$1/etc/apt" /etc/apt && shift && exec "$@"' sh "$root" "$@"
}
installed_version() { dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status} ${Version}' "$package" 2>/dev/null; }
# An update that reaches the repository and trusts what it finds: exit 0
# alone is not enough, since apt only warns about a bad signature.
apt_update() {
  apt_in_root apt-get update >"$work/update.log" 2>&1 && ! grep -qE '^(W|E|Err):' "$work/update.log"
}

# The first build, installed by hand as a user would from a download: the
# package puts its source entry and keyring in place.
apt_in_root apt-get install -y "$work/${package}_0.1.0.deb" >"$work/install.log" 2>&1 ||
  fail "apt-get install ./${package}_0.1.0.deb: $(cat "$work/install.log")"
[[ "$(installed_version)" == "install ok installed 0.1.0" ]] || fail "after install: $(installed_version)"
for file in "$source_entry" "$keyring"; do
  cmp -s "$root/$file" "$work/shipped/$file" || fail "the package did not install /$file as shipped"
done
apt_update || fail "apt-get update through the installed source: $(cat "$work/update.log")"
# The origin and codename that unattended-upgrades' Origins-Pattern matches.
apt_in_root apt-cache policy >"$work/policy.log" 2>&1
grep -qE "release o=Corvane,a=$channel,n=$channel,l=Corvane $channel,c=main" "$work/policy.log" ||
  fail "apt sees the repository as: $(grep -A1 "127.0.0.1:$port" "$work/policy.log")"

# The next build, on a mirror that another key signed: apt refuses its
# indices and offers nothing from it.
publish_repo --channel "$channel" --output "$repo" --key-file "$work/channel-secret.asc" "$work/${package}_0.2.0.deb" \
  >"$work/publish.log" 2>&1 || { cat "$work/publish.log" >&2; exit 1; }
grep -q "; 1 added, " "$work/publish.log" || fail "publishing 0.2.0 said: $(cat "$work/publish.log")"
good="$work/good-signatures"
mkdir "$good"
cp "$repo/dists/$channel/InRelease" "$repo/dists/$channel/Release.gpg" "$good/"
other=(gpg --batch --yes --homedir "$work/gnupg-other" --digest-algo SHA512)
"${other[@]}" --clearsign --output "$repo/dists/$channel/InRelease" "$repo/dists/$channel/Release"
"${other[@]}" --armor --detach-sign --output "$repo/dists/$channel/Release.gpg" "$repo/dists/$channel/Release"
apt_update && fail "apt-get update took a repository signed by another key: $(cat "$work/update.log")"
grep -q "NO_PUBKEY" "$work/update.log" || fail "apt-get update with another key said: $(cat "$work/update.log")"
apt_in_root apt-get upgrade -y >"$work/upgrade.log" 2>&1 || true
[[ "$(installed_version)" == "install ok installed 0.1.0" ]] || fail "after a wrongly signed update: $(installed_version)"

# Signed rightly: apt offers the next build and upgrades to it.
cp "$good/InRelease" "$good/Release.gpg" "$repo/dists/$channel/"
apt_update || fail "apt-get update: $(cat "$work/update.log")"
apt_in_root apt-get -s upgrade >"$work/upgradable.log" 2>&1
grep -q "^Inst $package \[0.1.0\] (0.2.0 " "$work/upgradable.log" || fail "apt offers no 0.2.0: $(cat "$work/upgradable.log")"
apt_in_root apt-get upgrade -y >"$work/upgrade.log" 2>&1 || fail "apt-get upgrade: $(cat "$work/upgrade.log")"
[[ "$(installed_version)" == "install ok installed 0.2.0" ]] || fail "after upgrade: $(installed_version)"
tool="opt/corvane/Corvane.app/Contents/MacOS/corvane-mac"
[[ -x "$root/$tool" ]] || fail "0.2.0's files are not in the root"

# Removal keeps the entry and its keyring together (both conffiles), so apt
# keeps working, and an install from the repository brings the package
# back; purging takes both away.
apt_in_root apt-get remove -y "$package" >"$work/remove.log" 2>&1 || fail "apt-get remove: $(cat "$work/remove.log")"
[[ -f "$root/$source_entry" && -f "$root/$keyring" ]] || fail "removal took the source entry or keyring but not both"
[[ ! -e "$root/$tool" ]] || fail "removal left /$tool"
apt_update || fail "apt-get update after removal: $(cat "$work/update.log")"
apt_in_root apt-get install -y "$package" >"$work/install.log" 2>&1 || fail "apt-get install: $(cat "$work/install.log")"
[[ "$(installed_version)" == "install ok installed 0.2.0" ]] || fail "after install from the repository: $(installed_version)"
apt_in_root apt-get purge -y "$package" >"$work/purge.log" 2>&1 || fail "apt-get purge: $(cat "$work/purge.log")"
for file in "$source_entry" "$keyring" "$tool"; do
  [[ ! -e "$root/$file" ]] || fail "/$file is left after purge"
done

if [[ $failures -gt 0 ]]; then
  echo "$failures failures" >&2
  exit 1
fi
echo "repository at $url: $package 0.1.0 installed, a wrong signature refused, upgraded to 0.2.0, removed, installed again, purged"
