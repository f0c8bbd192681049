#!/usr/bin/env python3
"""Compares kiv's answers to __has_attribute, __has_c_attribute, __has_cpp_attribute and
__has_builtin with gcc's, for every name in kiv's tables and every identifier-like string
in gcc's cc1 (which holds the names of all the attributes and builtins gcc knows).

    tools/check_has_tables.py --kiv build/kiv [--std gnu17] [--names-only-from-kiv]

Prints each name on which they differ, with both answers, and exits 1 when there is one.
The strict modes before C23 have no ::, so gcc reports every scoped form there: use
them with --names-only-from-kiv, or be patient.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

FORMS = ['__has_attribute({0})', '__has_c_attribute({0})', '__has_attribute(gnu::{0})',
         '__has_c_attribute(__gnu__::{0})', '__has_cpp_attribute({0})', '__has_builtin({0})',
         '__has_attribute(__{0}__)']


def kiv_table_names(source):
    text = open(source).read()
    names = set(re.findall(r'\{"([A-Za-z_0-9]+)", -?\d+, -?\d+, -?\d+\}', text))
    start = text.index('builtin_answers[]')
    names |= set(re.findall(r'"([A-Za-z_0-9]+)"', text[start:text.index('};', start)]))
    return names


def gcc_names():
    cc1 = subprocess.run(['gcc', '-print-prog-name=cc1'], capture_output=True,
                         text=True).stdout.strip()
    words = subprocess.run(['strings', cc1], capture_output=True, text=True).stdout.split()
    names = {w for w in words if re.fullmatch(r'[A-Za-z_][A-Za-z0-9_]*', w)}
    # A library builtin is known by its name without __builtin_ too.
    return names | {w[10:] for w in names if w.startswith('__builtin_') and len(w) > 10}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--kiv', required=True)
    ap.add_argument('--std', default='gnu17')
    ap.add_argument('--names-only-from-kiv', action='store_true')
    args = ap.parse_args()
    here = os.path.dirname(os.path.abspath(__file__))
    names = kiv_table_names(os.path.join(here, '..', 'preprocessor', 'iso', 'has.cpp'))
    if not args.names_only_from_kiv:
        names |= gcc_names()
    # Names that either side would expand as macros make no fair question.
    predefined = subprocess.run(['gcc', '-dM', '-E', '-std=' + args.std, '-'], input='',
                                capture_output=True, text=True).stdout
    macros = set(re.findall(r'#define (\w+)', predefined))
    macros |= {'defined', '_Pragma', 'true', 'false', '__FILE__', '__LINE__', '__COUNTER__',
               '__DATE__', '__TIME__', '__TIMESTAMP__', '__BASE_FILE__', '__FILE_NAME__',
               '__INCLUDE_LEVEL__'}
    names = sorted(n for n in names
                   if n not in macros and '__' + n + '__' not in macros and
                   not n.startswith(('__has', '__VA_')))
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, 'has.c')
        with open(path, 'w') as f:
            for n in names:
                f.write(' '.join(form.format(n) for form in FORMS) + '\n')
        gcc = subprocess.run(['gcc', '-E', '-P', '-std=' + args.std, path],
                             capture_output=True, text=True).stdout.splitlines()
        kiv = subprocess.run([args.kiv, '-std=' + args.std, '-P', path],
                             capture_output=True, text=True).stdout.splitlines()
    bad = 0
    print('%d names; forms: %s' % (len(names), ' '.join(f.format('N') for f in FORMS)))
    for n, g, k in zip(names, gcc, kiv):
        if g.split() != k.split():
            bad += 1
            print('%-36s gcc %-24s kiv %s' % (n, g, k))
    if len(gcc) != len(kiv):
        print('line counts differ: gcc %d, kiv %d' % (len(gcc), len(kiv)))
        bad += 1
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
