#!/usr/bin/python3
"""Makes the manual page roundcorners(1) from its one source, man/roundcorners.1.md:

    scripts/man_page.py                    # writes docs/roundcorners.1.md, the page as the repository shows it
    scripts/man_page.py --check            # status 1 when docs/roundcorners.1.md is not what the source makes
    scripts/man_page.py --roff OUT --version V   # writes the roff page OUT and OUT.gz (the build does this)

The source is Markdown of a few kinds of block (its opening comment lists
them). The roff page uses only the man macros (.TH .SH .SS .PP .TP .IP .RS .nf
.br), so man, groff -man and mandoc all show it; a table becomes one tagged
paragraph per row, which reads better on a terminal than columns would.
"""
import argparse
import gzip
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE = os.path.join(ROOT, "man", "roundcorners.1.md")
RENDERED = os.path.join(ROOT, "docs", "roundcorners.1.md")
NOTE = "Made by scripts/man_page.py from man/roundcorners.1.md: edit that file, then run scripts/man_page.py."


def parse(text):
    """The source as a list of blocks: (kind, value)."""
    lines = text.splitlines()
    blocks = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if not line.strip():
            i += 1
        elif line.startswith("<!--"):
            while "-->" not in lines[i]:
                i += 1
            i += 1
        elif line.startswith("#"):
            level = len(line) - len(line.lstrip("#"))
            blocks.append(("heading", (level, line[level:].strip())))
            i += 1
        elif line.startswith("    "):
            code = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                code.append(lines[i][4:])
                i += 1
            while not code[-1].strip():
                code.pop()
            blocks.append(("code", code))
        elif line.startswith("|"):
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append([cell.strip() for cell in lines[i].strip().strip("|").split(" | ")])
                i += 1
            if not all(set(cell) <= set("-: ") for cell in rows[1]):
                raise ValueError("table without a header row: %s" % line)
            blocks.append(("table", [rows[0]] + rows[2:]))
        elif line.startswith("- "):
            items = []
            while i < len(lines) and (lines[i].startswith("- ") or lines[i].startswith("  ")):
                if lines[i].startswith("- "):
                    items.append([lines[i][2:]])
                else:
                    items[-1].append(lines[i].strip())
                i += 1
            blocks.append(("list", items))
        elif i + 1 < len(lines) and lines[i + 1].startswith(":   "):
            body = [lines[i + 1][4:]]
            i += 2
            while i < len(lines) and lines[i].startswith("    "):
                body.append(lines[i].strip())
                i += 1
            blocks.append(("term", (line, body)))
        else:
            paragraph = []
            while i < len(lines) and lines[i].strip():
                paragraph.append(lines[i])
                i += 1
            blocks.append(("paragraph", paragraph))
    return blocks


# ---- Markdown, as the repository shows it

def slug(title):
    """The anchor GitHub gives a heading."""
    title = re.sub(r"[^\w\- ]", "", title.lower())
    return title.replace(" ", "-")


def to_markdown(blocks):
    out = ["<!-- %s -->" % NOTE, ""]
    sections = [value[1] for kind, value in blocks if kind == "heading" and value[0] == 2]
    for kind, value in blocks:
        if kind == "heading":
            level, title = value
            out += ["#" * level + " " + title, ""]
            if level == 1:
                out += [" · ".join("[%s](#%s)" % (s, slug(s)) for s in sections), ""]
        elif kind == "code":
            out += ["    " + line if line else "" for line in value] + [""]
        elif kind == "table":
            header, *rows = value
            out.append("| " + " | ".join(header) + " |")
            out.append("|" + " --- |" * len(header))
            out += ["| " + " | ".join(row) + " |" for row in rows]
            out.append("")
        elif kind == "list":
            for item in value:
                out += ["- " + item[0]] + ["  " + line for line in item[1:]]
            out.append("")
        elif kind == "term":
            term, body = value
            out += ["- " + term + " \\"] + ["  " + line for line in body] + [""]
        elif kind == "paragraph":
            out += value + [""]
    return "\n".join(out).rstrip("\n") + "\n"


# ---- roff

GLYPHS = {"×": r"\(mu", "−": r"\-", "—": r"\(em", "–": r"\(en", "→": r"\(->", "…": r"\&...", "’": "'"}
INLINE = re.compile(r"`([^`]+)`|\*\*([^*]+)\*\*|\*([^*]+)\*|\[([^\]]+)\]\(([^)]+)\)")


def escape(text, code=False):
    """Plain text for roff: backslashes, characters past ASCII, and in code
    every hyphen as a minus sign, so that a copied option is typed right."""
    text = text.replace("\\", r"\e")
    if code:
        text = text.replace("-", r"\-")
    return "".join(GLYPHS.get(c, r"\[u%04X]" % ord(c)) if ord(c) > 127 else c for c in text)


def inline(text):
    out = []
    position = 0
    for match in INLINE.finditer(text):
        out.append(escape(text[position:match.start()]))
        code, bold, italic, link_text, _ = match.groups()
        if code is not None:
            out.append(r"\fB%s\fR" % escape(code, code=True))
        elif bold is not None:
            out.append(r"\fB%s\fR" % escape(bold, code=True))
        elif italic is not None:
            out.append(r"\fI%s\fR" % escape(italic))
        else:
            out.append(inline(link_text))  # a link reads as its text
        position = match.end()
    out.append(escape(text[position:]))
    return "".join(out)


def roff_text(lines):
    """A paragraph's lines as roff lines: joined, broken only at a line
    that ends with a backslash, none starting with a control character."""
    text = " ".join(line.strip() for line in lines)
    out = []
    for part in re.split(r" \\ ", text + " "):
        if part.strip():
            line = inline(part.strip())
            out.append(r"\&" + line if line[0] in ".'" else line)
    return "\n.br\n".join(out)


def to_roff(blocks, version):
    out = ['.\\" ' + NOTE, '.TH ROUNDCORNERS 1 "" "roundcorners %s" "User Commands"' % version]
    section = None
    for kind, value in blocks:
        if kind == "heading":
            level, title = value
            if level == 2:
                section = title
                out.append(".SH " + escape(title))
            elif level == 3:
                out.append('.SS "%s"' % escape(title))
        elif kind == "paragraph" and section == "NAME":
            out.append(roff_text(value).replace(" - ", r" \- ", 1))
        elif kind == "paragraph":
            out += [".PP", roff_text(value)]
        elif kind == "code":
            out += [".PP", ".RS 4", ".nf"]
            out += [(r"\&" if line[:1] in ".'" else "") + escape(line, code=True) for line in value]
            out += [".fi", ".RE"]
        elif kind == "list":
            for item in value:
                out += [r".IP \(bu 2", roff_text(item)]
        elif kind == "term":
            term, body = value
            out += [".TP", roff_text([term]), roff_text(body)]
        elif kind == "table":
            header, *rows = value
            for row in rows:
                out += [".TP", r"\fB%s\fR" % roff_text([row[0]]).replace(r"\fR", r"\fB")]
                parts = [r"\fI%s:\fR %s" % (escape(name), roff_text([cell])) for name, cell in zip(header[1:], row[1:])]
                out.append("\n.br\n".join(parts))
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description="Makes roundcorners(1) from man/roundcorners.1.md.")
    parser.add_argument("--check", action="store_true", help="fail when docs/roundcorners.1.md is stale")
    parser.add_argument("--roff", metavar="OUT", help="write the roff page OUT and OUT.gz instead")
    parser.add_argument("--version", default="", help="the version the roff page names")
    args = parser.parse_args()
    with open(SOURCE, encoding="utf-8") as f:
        blocks = parse(f.read())
    if args.roff:
        page = to_roff(blocks, args.version).encode("utf-8")
        with open(args.roff, "wb") as f:
            f.write(page)
        # No name and no time in the header: one source gives one file.
        with open(args.roff + ".gz", "wb") as f, gzip.GzipFile("", "wb", 9, f, mtime=0) as compressed:
            compressed.write(page)
        return 0
    markdown = to_markdown(blocks)
    if args.check:
        with open(RENDERED, encoding="utf-8") as f:
            if f.read() != markdown:
                print("docs/roundcorners.1.md is not what man/roundcorners.1.md makes: run scripts/man_page.py",
                      file=sys.stderr)
                return 1
        return 0
    with open(RENDERED, "w", encoding="utf-8") as f:
        f.write(markdown)
    return 0


if __name__ == "__main__":
    sys.exit(main())
