#!/usr/bin/env python3
"""Writes a Debian package's changelog.Debian.gz from the project's CHANGELOG.md.

    DebianChangelog.py CHANGELOG.md PACKAGE VERSION REVISION MAINTAINER OUTPUT

CHANGELOG.md holds one heading "## VERSION - YYYY-MM-DD" per release, newest
first, each followed by a list of items ("- " then text, continued on indented
lines). The newest heading must carry VERSION: a release without its entry
stops the build. The output is compressed as Debian wants it (gzip -9, no name,
no time stamp), so that two builds of one tree give the same bytes.
"""

import datetime
import email.utils
import gzip
import re
import sys
import textwrap

HEADING = re.compile(r"^## (\S+) - (\d{4}-\d{2}-\d{2})\s*$")


def read_releases(path):
    releases = []
    with open(path, encoding="utf-8") as source:
        for line in source:
            line = line.rstrip("\n")
            heading = HEADING.match(line)
            if heading:
                date = datetime.datetime.strptime(heading.group(2), "%Y-%m-%d")
                releases.append((heading.group(1), date, []))
            elif not releases or not line.strip():
                continue
            elif line.startswith("- "):
                releases[-1][2].append(line[2:].strip())
            elif line.startswith("  ") and releases[-1][2]:
                releases[-1][2][-1] += " " + line.strip()
            else:
                raise SystemExit(f"{path}: line not understood under ## {releases[-1][0]}: {line!r}")
    return releases


def main():
    if len(sys.argv) != 7:
        raise SystemExit(__doc__)
    changelog, package, version, revision, maintainer, output = sys.argv[1:]

    releases = read_releases(changelog)
    if not releases:
        raise SystemExit(f"{changelog}: no release heading '## VERSION - YYYY-MM-DD'")
    if releases[0][0] != version:
        raise SystemExit(f"{changelog}: the newest release is {releases[0][0]}, the project's version is {version}:"
                         f" add its entry")

    text = []
    for release, date, items in releases:
        if not items:
            raise SystemExit(f"{changelog}: release {release} lists no change")
        text.append(f"{package} ({release}-{revision}) unstable; urgency=medium\n\n")
        for item in items:
            text.append(textwrap.fill(item, width=78, initial_indent="  * ", subsequent_indent="    ") + "\n")
        stamp = email.utils.format_datetime(date.replace(hour=12, tzinfo=datetime.timezone.utc))
        text.append(f"\n -- {maintainer}  {stamp}\n\n")

    with open(output, "wb") as target:
        target.write(gzip.compress("".join(text).rstrip("\n").encode("utf-8") + b"\n", compresslevel=9, mtime=0))


if __name__ == "__main__":
    main()
