#!/usr/bin/python3
"""Runs every example of the README and of the manual on the demo's files, as written.

    examples_test.py shell|ferret SEASLAB MAKE_SAMPLE README.md MANPAGE
                     [FERRET FERRET_PATHS] [EMULATOR...]

The demo's two compact files (script/demo makes them with tests/make_sample: sst.nc, the
COADS SST climatology; uwnd.nc, the FNOC wind with anomalies of 1982-1992) are made in a
scratch directory; each document's examples then run there in the order they stand, as a
reader who follows the page would type them. `seaslab` is the program under test.

What counts as an example:
  README.md   every fenced block marked sh (shell lines), grads (lines "ga-> COMMAND") or
              ferret (lines "yes? COMMAND"); blocks marked console (building, installing)
              and unmarked ones (file contents) are not run.
  the manual  every command of its EXAMPLES section: a ".B seaslab ..." line, or the lines
              of a ".nf" block, where "ga-> " and "yes? " lines go to GrADS and Ferret.

"shell" runs the shell and GrADS examples, "ferret" these and the Ferret ones (Debian's
ferret-vis, which script/bootstrap installs). An example that uses an option letter the program does
not take (it calls the letter unknown) or a tool that is not installed is not run and
named. Exit status 1 when an example that ran failed, else 77 when one was not run, else 0.
"""
import os
import re
import shutil
import string
import subprocess
import sys
import tempfile

GRADS_PROMPT = "ga-> "
FERRET_PROMPT = "yes? "


def readme_examples(path):
    """(kind, lines, where) of each runnable fenced block."""
    examples, kind, lines, start = [], None, [], 0
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.rstrip("\n")
        if kind is None:
            match = re.match(r"^```(\w*)\s*$", line)
            if match:
                kind, lines, start = match.group(1) or "text", [], number
        elif line.startswith("```"):
            if kind in ("sh", "grads", "ferret"):
                examples.append((kind, lines, "%s:%d" % (os.path.basename(path), start)))
            kind = None
        else:
            lines.append(line)
    return examples


def roff_text(line):
    """The text of a roff line as the manual shows it."""
    line = re.sub(r"^\.(B|I|BR|RB|IR|RI|BI|IB)\s+", "", line)
    line = line.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\")
    line = re.sub(r"\\f[BIRP]", "", line).replace("\\&", "")
    if line.startswith('"') and line.endswith('"') and line.count('"') == 2:
        line = line[1:-1]
    return line


def manual_examples(path):
    """Each command of the EXAMPLES section, split by tool, with its line."""
    examples, section, block, start = [], None, None, 0
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.rstrip("\n")
        if line.startswith(".SH "):
            section = line[4:].strip('"')
            continue
        if section != "EXAMPLES":
            continue
        where = "%s:%d" % (os.path.basename(path), number)
        if line == ".nf":
            block, start = [], number
        elif line == ".fi" and block is not None:
            examples.extend(split_by_tool(block, "%s:%d" % (os.path.basename(path), start)))
            block = None
        elif block is not None:
            block.append(roff_text(line))
        elif re.match(r"^\.B\s+seaslab\b", line):
            examples.append(("sh", [roff_text(line)], where))
    return examples


def split_by_tool(lines, where):
    """A block of shell lines and prompted GrADS or Ferret lines, as runs of one tool."""
    runs = []
    for line in lines:
        kind = "sh"
        if line.startswith(GRADS_PROMPT):
            kind = "grads"
        elif line.startswith(FERRET_PROMPT):
            kind = "ferret"
        if runs and runs[-1][0] == kind:
            runs[-1][1].append(line)
        else:
            runs.append((kind, [line], where))
    return runs


def option_letters(command):
    """The letters the built program takes: each one it does not call unknown, given with a word
    after it (so that -h, an answer only alone, counts as what it is then), in an empty
    directory."""
    letters = set()
    scratch = tempfile.mkdtemp(prefix="seaslab-letters.")
    try:
        for letter in string.ascii_letters + string.digits:
            r = subprocess.run(command + ["-" + letter, "word"], cwd=scratch,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               errors="replace")
            if "unknown option -%s:" % letter not in r.stderr:
                letters.add(letter)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if not letters:
        sys.exit("examples_test: no option taken by " + " ".join(command))
    return letters


def letters_used(lines):
    """The option letters of every seaslab command in the lines."""
    used = set()
    for line in lines:
        words = line.split()
        for k, word in enumerate(words):
            if word != "seaslab" or (k > 0 and words[k - 1] not in (";", "&&", "||", "|")):
                continue
            for option in words[k + 1:]:
                if option in (";", "&&", "||", "|"):
                    break
                if re.match(r"^-[A-Za-z]", option):
                    used.add(option[1])
    return used


def tools_used(kind, lines):
    if kind == "grads":
        return ["grads"]
    if kind == "ferret":
        return []
    tools = []
    for line in lines:
        for tool in ("cdo", "ncks", "ncwa", "ncdump", "grads", "python3"):
            # A tool named by Debian's own path (/usr/bin/python3, whose modules the example needs)
            # counts as that tool.
            if re.search(r"(?:^|[;&|(]\s*)(?:/usr/bin/)?%s\b" % tool, line) and tool not in tools:
                tools.append(tool)
    return tools


def run(kind, lines, workdir, env, ferret):
    """(status, output) of one example."""
    if kind == "sh":
        script = "set -e\n" + "\n".join(lines) + "\n"
        r = subprocess.run(["/bin/sh", "-c", script], cwd=workdir, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return r.returncode, r.stdout
    if kind == "grads":
        commands = [line[len(GRADS_PROMPT):] for line in lines if line.strip()]
        with open(os.path.join(workdir, "example.gs"), "w") as gs:
            gs.write("function main(args)\n")
            for command in commands:
                gs.write("'%s'\nsay result\n" % command.replace("'", "\\'"))
            gs.write("'quit'\n")
        r = subprocess.run(["grads", "-blc", "run example.gs"], cwd=workdir, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # GrADS reports a failed command in its output and ends with status 0 all the same.
        failed = r.returncode != 0 or re.search(r"error|not found|invalid", r.stdout, re.I)
        return (1 if failed else 0), r.stdout
    commands = [line[len(FERRET_PROMPT):] for line in lines if line.strip()]
    program, paths = ferret
    r = subprocess.run(["/bin/sh", "-c", '. "%s" && "%s" -nojnl -gif' % (paths, program)],
                       cwd=workdir, env=env, input="\n".join(commands) + "\nquit\n",
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    failed = r.returncode != 0 or "**ERROR" in r.stdout or "**TMAP ERR" in r.stdout
    return (1 if failed else 0), r.stdout


def main():
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    mode, seaslab, make_sample, readme, manual = sys.argv[1:6]
    make_sample = os.path.abspath(make_sample)
    ferret = tuple(sys.argv[6:8]) if len(sys.argv) >= 8 else ("", "")
    emulator = sys.argv[8:]
    if mode == "ferret" and not (os.path.exists(ferret[0]) and os.path.exists(ferret[1])):
        print("skip: ferret is not installed (apt-get install ferret-vis)")
        return 77
    known = option_letters(emulator + [os.path.abspath(seaslab)])
    scratch = tempfile.mkdtemp(prefix="seaslab-examples.")
    try:
        bindir = os.path.join(scratch, "bin")
        os.mkdir(bindir)
        wrapper = os.path.join(bindir, "seaslab")
        with open(wrapper, "w") as w:
            w.write("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(
                "'%s'" % word for word in emulator + [os.path.abspath(seaslab)]))
        os.chmod(wrapper, 0o755)
        env = dict(os.environ, PATH=bindir + ":/usr/bin:/bin", LC_ALL="C")
        demo = os.path.join(scratch, "demo")
        os.mkdir(demo)
        for kind in ("sst", "uwnd"):
            made = subprocess.run(emulator + [make_sample, kind, kind + ".nc"], cwd=demo,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if made.returncode != 0:
                if not os.path.exists("/usr/share/ferret-vis/data"):
                    print("skip: no demo files: the ferret data sets are missing "
                          "(apt-get install ferret-datasets)")
                    return 77
                print("FAIL: make_sample %s: %s" % (kind, made.stdout))
                return 1
        ran, failed, not_run = 0, [], []
        for document, examples in ((readme, readme_examples(readme)),
                                   (manual, manual_examples(manual))):
            workdir = os.path.join(scratch, os.path.basename(document))
            shutil.copytree(demo, workdir)
            if not examples:
                failed.append("%s: no examples found" % document)
            for kind, lines, where in examples:
                if kind == "ferret" and mode != "ferret":
                    continue
                missing = sorted(letters_used(lines) - known)
                absent = [t for t in tools_used(kind, lines) if shutil.which(t, path=env["PATH"]) is None]
                if missing or absent:
                    why = ", ".join(["option -" + m for m in missing] + absent)
                    not_run.append("%s (needs %s)" % (where, why))
                    continue
                status, output = run(kind, lines, workdir, env, ferret)
                ran += 1
                if status != 0:
                    failed.append("%s: status %d:\n  %s\n%s" % (where, status,
                                                              "\n  ".join(lines), output))
        for line in not_run:
            print("not run: " + line)
        for line in failed:
            print("FAIL: " + line)
        print("examples: %d ran, %d failed, %d not run" % (ran, len(failed), len(not_run)))
        if failed:
            return 1
        return 77 if not_run else 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
