#!/usr/bin/env python3
"""scripts/house-check against a copy of the house with one fault put in.

Each case copies the tracked sources of the house and the check itself into
a fresh repository, changes one or two files, and runs the copied check.
Usage: house_check_test.py SOURCE_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../.."))
FOLDERS = ["entry", "app", "image", "access", "flashdrv", "platform", "sim"]


class HouseCheck(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp(prefix="house-check-")
        self.addCleanup(shutil.rmtree, self.tree)
        files = subprocess.run(
            ["git", "-C", SOURCE, "ls-files", "-z", "--", *FOLDERS, "scripts/house-check"],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.split("\0")
        for f in filter(None, files):
            os.makedirs(os.path.join(self.tree, os.path.dirname(f)), exist_ok=True)
            shutil.copy(os.path.join(SOURCE, f), os.path.join(self.tree, f))
        subprocess.run(["git", "init", "-q", self.tree], check=True)
        subprocess.run(["git", "-C", self.tree, "add", "-A"], check=True)

    def add_include(self, path, include):
        with open(os.path.join(self.tree, path), "a", encoding="utf-8") as f:
            f.write(f'#include "{include}"\n')

    def edit(self, path, old, new):
        full = os.path.join(self.tree, path)
        with open(full, encoding="utf-8") as f:
            text = f.read()
        self.assertIn(old, text)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text.replace(old, new, 1))

    def run_check(self):
        done = subprocess.run(
            [sys.executable, os.path.join(self.tree, "scripts/house-check"), self.tree],
            capture_output=True,
            text=True,
        )
        return done.returncode, done.stdout + done.stderr

    def assert_fails_with(self, *messages):
        code, output = self.run_check()
        self.assertEqual(code, 1, output)
        for message in messages:
            self.assertIn(message, output)
        return output

    def test_house_as_it_is_passes(self):
        code, output = self.run_check()
        self.assertEqual(code, 0, output)
        self.assertIn("no arrow back up", output)

    def test_arrow_back_up_is_named(self):
        self.add_include("flashdrv/chip.cpp", "image/header.h")
        self.assert_fails_with(
            'flashdrv/chip.cpp: #include "image/header.h" runs back up, from flashdrv/ to image/',
            "a loop across the rooms",
        )

    def test_arrow_down_passes(self):
        self.add_include("app/options.cpp", "flashdrv/parts.h")
        self.add_include("entry/host.cpp", "sim/parts.h")
        code, output = self.run_check()
        self.assertEqual(code, 0, output)

    def test_allowed_arrow_is_that_file_only(self):
        self.add_include("sim/parts.cpp", "flashdrv/bus.h")
        self.assert_fails_with('sim/parts.cpp: #include "flashdrv/bus.h" runs back up, from sim/ to platform/')

    def test_loop_on_one_floor(self):
        self.add_include("platform/console.cpp", "platform/host/host.h")
        output = self.assert_fails_with("a loop across the rooms platform/, platform/host/")
        self.assertNotIn("runs back up", output)

    def test_sim_loops_of_more_than_two_modules(self):
        # parts -> nor_chip -> flash_bank -> parts
        self.add_include("sim/parts.cpp", "sim/nor_chip.h")
        self.assert_fails_with("a loop through 3 modules of sim/", 'sim/parts.cpp: #include "sim/nor_chip.h"')
        # parts -> board -> board_config -> flash_bank -> parts
        self.edit("sim/parts.cpp", '#include "sim/nor_chip.h"', '#include "sim/board.h"')
        self.assert_fails_with("modules of sim/", 'sim/parts.cpp: #include "sim/board.h"')

    def test_sim_loop_of_two_modules_passes(self):
        # chip_config -> nor_chip -> chip_config
        self.add_include("sim/chip_config.h", "sim/nor_chip.h")
        code, output = self.run_check()
        self.assertEqual(code, 0, output)

    def test_include_of_no_file(self):
        self.add_include("access/access.cpp", "access/window.h")
        self.assert_fails_with('access/access.cpp: #include "access/window.h" names no file of the house')

    def test_line_limit(self):
        path = os.path.join(self.tree, "access/access.cpp")
        with open(path, encoding="utf-8") as f:
            lines = len(f.read().splitlines())
        with open(path, "a", encoding="utf-8") as f:
            f.write("//\n" * (600 - lines))
        code, output = self.run_check()
        self.assertEqual(code, 0, output)
        with open(path, "a", encoding="utf-8") as f:
            f.write("//\n")
        self.assert_fails_with("access/access.cpp: 601 lines, more than 600")

    def test_known_violation_is_that_include_only(self):
        self.edit("scripts/house-check", "KNOWN = set()\n", 'KNOWN = {("flashdrv/chip.cpp", "image/header.h")}\n')
        self.add_include("flashdrv/chip.cpp", "image/header.h")
        code, output = self.run_check()
        self.assertEqual(code, 0, output)
        self.add_include("flashdrv/parts.cpp", "image/header.h")
        self.assert_fails_with('flashdrv/parts.cpp: #include "image/header.h" runs back up')

    def test_known_violation_gone_must_leave_the_list(self):
        self.edit("scripts/house-check", "KNOWN = set()\n", 'KNOWN = {("flashdrv/chip.cpp", "image/header.h")}\n')
        self.assert_fails_with(
            'flashdrv/chip.cpp: #include "image/header.h" is listed as known but no longer occurs'
        )


if __name__ == "__main__":
    unittest.main(verbosity=2)
