#!/usr/bin/python3
"""The manual pages against the programs: every command of `tallimerctl --help` has its own
subsection in tallimerctl(1), holding every option that `tallimerctl COMMAND --help` prints, and
the page describes no command the tool lacks; tallimer(8) has the sections an operator looks up.

argv: TALLIMERCTL MAN_SOURCE_DIR."""
import os
import re
import subprocess
import sys
import unittest

CTL = sys.argv.pop(1)
MAN = sys.argv.pop(1)
OPTION = re.compile(r"(?<![\w-])--[a-z][a-z-]*")


def help_text(*args):
    r = subprocess.run([CTL, *args, "--help"], capture_output=True, text=True)
    assert r.returncode == 0, (args, r.returncode, r.stderr)
    return r.stdout


def page(name):
    with open(os.path.join(MAN, name + ".scd")) as f:
        return f.read()


def subsections(text):
    """{'keygen': its text} for each '## keygen' of the page."""
    parts = re.split(r"^## +(\S+) *$", text, flags=re.M)
    return {parts[i]: re.split(r"^# ", parts[i + 1], flags=re.M)[0]
            for i in range(1, len(parts), 2)}


class TallimerctlPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.overview = help_text()
        listing = cls.overview.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
        cls.commands = [line.split()[0] for line in listing.splitlines() if line.strip()]
        cls.text = page("tallimerctl.1")
        cls.sections = subsections(cls.text)

    def test_every_command_has_a_subsection_and_no_other(self):
        self.assertGreaterEqual(len(self.commands), 9, self.overview)
        self.assertEqual(sorted(self.sections), sorted(self.commands))

    def test_every_option_of_a_command_is_in_its_subsection(self):
        for command in self.commands:
            options = set(OPTION.findall(help_text(command)))
            self.assertTrue(options or command in ("get", "loglevel"), command)
            for option in options:
                with self.subTest(command=command, option=option):
                    self.assertRegex(self.sections.get(command, ""),
                                     r"(?<![\w-])" + re.escape(option) + r"(?![\w-])")

    def test_options_of_the_overview_and_exit_codes(self):
        for option in set(OPTION.findall(self.overview)):
            with self.subTest(option=option):
                self.assertIn(option, self.text)
        exit_status = self.text.split("# EXIT STATUS", 1)[1].split("\n# ", 1)[0]
        for code in ("*0*", "*1*", "*2*"):
            self.assertIn(code, exit_status)


class TallimerPage(unittest.TestCase):
    def test_sections_and_options(self):
        text = page("tallimer.8")
        headings = re.findall(r"^# (.+)$", text, flags=re.M)
        for heading in ("OPTIONS", "ENVIRONMENT", "FILES", "PORTS", "SIGNALS", "EXIT STATUS",
                        "METRICS", "DEAD LETTERS", "LOGGING"):
            with self.subTest(section=heading):
                self.assertIn(heading, headings)
        options = text.split("# OPTIONS", 1)[1].split("\n# ", 1)[0]
        for option in ("*--help*", "*--version*"):
            self.assertIn(option, options)
        for name in ("ZK_URI", "ZK_DIGEST_PASSWORD_FILE", "TALLIMER_DEADLETTER_DIR", "8088",
                     "6060", "SIGTERM", "journalctl -u tallimer"):
            with self.subTest(name=name):
                self.assertIn(name, text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
