#!/usr/bin/env bash
# Fetches Debian's lwip source package into DEST/src, unpacked with Debian's
# patches, so that the build can compile lwIP with the project's own options
# (Debian's library is built for a 64 KiB TCP window). It reads deb-src
# entries for the Debian archive(s) this machine already uses through a
# private apt configuration under DEST: the host's apt settings, lists and
# caches stay untouched, and no privilege is needed. apt checks every file
# against the archive's signed index.
#
# usage: scripts/fetch-lwip.sh DEST
set -euo pipefail
dest="$1"
[ -f "$dest/src/src/include/lwip/opt.h" ] && exit 0
for tool in apt-get dpkg-source python3; do
  command -v "$tool" >/dev/null || { echo "fetch-lwip: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
mkdir -p "$dest"
work="$(mktemp -d "$dest/.fetch.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/dl"
chmod 755 "$work" "$work/dl"

# deb-src twins of the machine's own Debian entries (one-line and deb822).
python3 - >"$work/sources.list" <<'EOF'
import glob, re
seen = []
def add(uri, suite, comps, signed):
    if not comps or "debian" not in uri:
        return
    opt = f" [signed-by={signed}]" if signed else ""
    line = f"deb-src{opt} {uri} {suite} {' '.join(comps)}"
    if line not in seen:
        seen.append(line)
for f in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        lines = open(f).read().splitlines()
    except OSError:
        continue
    for ln in lines:
        ln = ln.split("#", 1)[0].strip()
        m = re.match(r"deb\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)\s*(.*)$", ln)
        if not m:
            continue
        opts = dict(o.split("=", 1) for o in (m.group(1) or "").split() if "=" in o)
        add(m.group(2), m.group(3), m.group(4).split(), opts.get("signed-by", ""))
for f in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    try:
        text = open(f).read()
    except OSError:
        continue
    for para in re.split(r"\n\s*\n", text):
        fields, key = {}, None
        for ln in para.splitlines():
            if ln.startswith("#"):
                continue
            if ln[:1].isspace() and key:
                fields[key] += "\n" + ln.strip()
                continue
            if ":" in ln:
                key, val = ln.split(":", 1)
                key = key.strip().lower()
                fields[key] = val.strip()
        if "deb" not in fields.get("types", "").split() or fields.get("enabled", "yes").lower() == "no":
            continue
        signed = fields.get("signed-by", "")
        if "\n" in signed:  # an inline key: not for a one-line entry
            signed = ""
        for uri in fields.get("uris", "").split():
            for suite in fields.get("suites", "").split():
                add(uri, suite, fields.get("components", "").split(), signed)
print("\n".join(seen))
EOF
if [ ! -s "$work/sources.list" ]; then
  echo "fetch-lwip: no Debian archive in this machine's apt sources" >&2
  exit 1
fi
opts=(-q -o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/nonexistent
      -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" -o Debug::NoLocking=1
      -o APT::Sandbox::User="$(id -un)")
apt-get "${opts[@]}" update >/dev/null
(cd "$work/dl" && apt-get "${opts[@]}" source --download-only lwip >/dev/null)
dsc="$(ls "$work"/dl/lwip_*.dsc | head -n1)"
dpkg-source -x "$dsc" "$work/src" >/dev/null 2>&1 || dpkg-source -x "$dsc" "$work/src"
rm -rf "$dest/src"
mv "$work/src" "$dest/src"
echo "fetch-lwip: $(basename "$dsc" .dsc) in $dest/src" >&2
