#!/usr/bin/env python3
"""scripts/check-layers on small trees: what it lets through and what it stops."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'scripts',
                      'check-layers')


def run(layers, files):
    """Writes FILES (path -> text) and the layer record LAYERS into a fresh tree
    and runs the check; returns (status, stderr, stamp written)."""
    with tempfile.TemporaryDirectory() as top:
        for path, text in files.items():
            os.makedirs(os.path.join(top, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(top, path), 'w') as f:
                f.write(text)
        record = os.path.join(top, 'layers.txt')
        with open(record, 'w') as f:
            f.write('# name|directories|dependencies\n' + ''.join(l + '\n' for l in layers))
        stamp = os.path.join(top, 'layers.stamp')
        done = subprocess.run([sys.executable, SCRIPT, record, top, stamp],
                              capture_output=True, text=True)
        return done.returncode, done.stderr, os.path.exists(stamp)


# support <- core <- fmt, and a program above fmt.
LAYERS = ['support|support|', 'core|core;core/more|support', 'fmt|core/fmt|core',
          'prog|prog|fmt']
BASE = {
    'support/s.h': '#pragma once\n',
    'core/c.h': '#include "support/s.h"\n',
    'core/more/m.cpp': '#include "core/c.h"\n',
    'core/fmt/f.cpp': '#include "core/c.h"\n#include "core/fmt/f.h"\n#include <vector>\n',
    'core/fmt/f.h': '#pragma once\n',
    # Reaches support only through fmt -> core -> support.
    'prog/main.cpp': '#include "core/fmt/f.h"\n#include "support/s.h"\n#include "zlib.h"\n',
}


class CheckLayers(unittest.TestCase):
    def test_allowed_includes_pass_and_touch_the_stamp(self):
        status, err, stamped = run(LAYERS, BASE)
        self.assertEqual((status, err), (0, ''))
        self.assertTrue(stamped)

    def test_faults(self):
        cases = [
            # (what, layers, files added or replaced, message expected)
            ('upward include', LAYERS, {'core/c.cpp': '#include "x.h"\n#include "core/fmt/f.h"\n'},
             'core/c.cpp:2: includes core/fmt/f.h of fmt, which core does not depend on'),
            ('include from a header', LAYERS, {'support/s.h': '  #  include "core/c.h"\n'},
             'support/s.h:1: includes core/c.h of core, which support does not depend on'),
            ('subdirectory not declared', LAYERS, {'core/odd/o.h': '', 'core/c.cpp':
                                                   '#include "core/odd/o.h"\n'},
             'core/c.cpp:1: includes core/odd/o.h, which no declared library holds'),
            ('cycle', LAYERS[:1] + ['core|core;core/more|support;prog'] + LAYERS[2:], {},
             'the declared dependencies have a cycle: core -> prog -> fmt -> core'),
            ('unknown dependency', LAYERS + ['extra|extra|nothing'], {},
             'extra depends on nothing, which is no declared library'),
            ('directory claimed twice', LAYERS + ['again|core/fmt|core'], {},
             'directory core/fmt is claimed by both fmt and again'),
        ]
        for what, layers, added, message in cases:
            with self.subTest(what):
                status, err, stamped = run(layers, {**BASE, **added})
                self.assertEqual(status, 1, err)
                # That fault alone: a cycle or a second claim brings no
                # reports of the includes it would otherwise allow.
                self.assertEqual(err, 'check-layers: ' + message + '\n')
                self.assertFalse(stamped)

    def test_every_fault_is_reported(self):
        files = {**BASE, 'support/a.cpp': '#include "core/c.h"\n#include "core/fmt/f.h"\n'}
        status, err, _ = run(LAYERS, files)
        self.assertEqual(status, 1)
        self.assertEqual(len(err.splitlines()), 2, err)

    def test_malformed_record_line(self):
        status, err, stamped = run(['support|support'], BASE)
        self.assertNotEqual(status, 0)
        self.assertIn('expected NAME|DIRS|DEPS', err)
        self.assertFalse(stamped)


if __name__ == '__main__':
    unittest.main()
