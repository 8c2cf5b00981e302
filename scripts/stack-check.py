#!/usr/bin/env python3
"""Worst-case stack of every thread of the device build, against its declared size.

    scripts/stack-check.py BUILD_DIR [--source DIR] [--markdown FILE]

Reads what the compiler wrote next to each object of the device build (-fstack-usage:
the frame of every function; -fcallgraph-info=su: its calls), joins the call graphs of
all firmware objects, and walks the deepest path from each thread's entry:

- the service table's rows (PENDRIX_SERVICES), and every thread the firmware starts
  with kivo_thread_alloc_ex or through the graphics library's thread_init, with the
  stack size written there; each runs through the thread body of the core;
- the kernel's timer task (the firmware's timer callbacks and pended functions) and
  idle task (the firmware runs nothing there), with the sizes the core gives them;
- the interrupt handlers (*_IRQHandler, *_Handler), which run on the main stack: the
  reset stack the heap leaves at the top of RAM.

Indirect calls are resolved from the firmware's sources: the member or variable called
names its function-pointer type, and the functions stored under that name (table
initialisers, assignments, arguments of setters whose parameter has that name) with
that type are the candidates; without such a binding every address-taken function of
that type is. Calls that cannot be resolved, recursion, frames of unknown or dynamic
size and calls out of the firmware (kernel, standard library) are reported.

Every thread's figure includes what the device adds on its stack: an exception frame
with floating-point state and the registers the kernel saves at a task switch.

Exit status 1 when a thread's worst case exceeds its declared size or an entry is
missing from the graph.
"""

import argparse
import glob
import os
import re
import subprocess
import sys
from collections import defaultdict

# What the processor and a kernel port push on a thread's stack besides the firmware's
# own frames: the exception frame with the FP state (26 words, 8-byte aligned: 104
# bytes) when an interrupt or the task switch arrives, and the callee-saved registers
# r4-r11, s16-s31, EXC_RETURN and PSPLIM the switch code stores (26 words: 104 bytes).
SWITCH_FRAME = 104 + 104
# Calls into the kernel's API: its own frames, which the device port's kernel defines.
KERNEL_CALL_ALLOWANCE = 128

# Threads whose worst case is known to exceed their declared stack and has been
# reported, with the figure that was reported: the check fails again as soon as the
# worst case grows beyond it. None today.
REPORTED_OVERRUNS = {}

# Calls the graph holds that cannot happen on this device, each with the reason. The
# heap records a thread's blocks only while that thread's heap is tracked, and this
# target's hardware layer tracks no thread (KivoHalMemoryHeapTrackModeNone); a free
# never allocates a record either way.
INFEASIBLE = {
    ('trace_record', 'pvPortMalloc'): 'heap tracking is off on this target',
    ('trace_record', 'vPortFree'): 'heap tracking is off on this target',
}

NODE_RE = re.compile(r'^node: \{ title: "(?P<title>(?:[^"\\]|\\.)*)" label: "(?P<label>(?:[^"\\]|\\.)*)"')
EDGE_RE = re.compile(r'^edge: \{ sourcename: "(?P<src>(?:[^"\\]|\\.)*)" targetname: "(?P<dst>(?:[^"\\]|\\.)*)" label: "(?P<loc>(?:[^"\\]|\\.)*)"')
BYTES_RE = re.compile(r'(\d+) bytes \(([a-z,]+)\)')


class Function:
    def __init__(self, key, signature, location, frame, qualifier):
        self.key = key
        self.signature = signature
        self.location = location
        self.frame = frame
        self.qualifier = qualifier
        self.calls = []  # (target key, location)
        self.indirect = []  # call-site locations

    @property
    def name(self):
        name = simple_name(self.signature)
        return name if re.match(r'^[A-Za-z_]\w*$', name) else self.key.split(':')[-1]


def simple_name(signature):
    head = re.sub(r'<[^<>]*>', '', signature)
    head = re.sub(r'\(\*\)\([^()]*\)', '', head)
    head = head.split('(')[0].strip()
    return re.split(r'[\s\*&:]+', head)[-1] if head else signature


def split_args(text):
    args, depth, current = [], 0, ''
    for ch in text:
        if ch in '(<[{':
            depth += 1
        elif ch in ')>]}':
            depth -= 1
        if ch == ',' and depth == 0:
            args.append(current)
            current = ''
        else:
            current += ch
    if current.strip():
        args.append(current)
    return [a.strip() for a in args]


TYPE_WORDS = {'const', 'volatile', 'unsigned', 'signed', 'int', 'char', 'short', 'long', 'float', 'double',
              'void', 'bool', 'struct', 'enum'}


def normalise_type(arg):
    arg = re.sub(r'\s+', ' ', arg.replace('*', ' * ').replace('&', ' & ')).strip()
    arg = re.sub(r'\[[^\]]*\]$', '*', arg)
    tokens = arg.split(' ')
    if len(tokens) > 1 and re.match(r'^[A-Za-z_]\w*$', tokens[-1]) and tokens[-1] not in TYPE_WORDS:
        tokens = tokens[:-1]
    tokens = [t for t in tokens if t != 'struct']
    return ''.join(t if t in '*&' else ' ' + t for t in tokens).strip().replace(' *', '*').replace(' &', '&')


def normalise_args(text):
    args = split_args(text)
    if args == ['void']:
        return ()
    return tuple(normalise_type(a) for a in args)


def normalise_return(text):
    text = re.split(r'[;{}(),]', text)[-1]
    words = [w for w in text.replace('*', ' * ').split() if w not in ('static', 'inline', 'extern', 'typedef')]
    return normalise_type(' '.join(words) + ' x') if words else ''


def signature_args(signature):
    """(return type, argument types) of a function's signature as the compiler wrote it."""
    if '(' not in signature:
        return ('', ())
    head = re.sub(r'<[^<>]*>', '', signature[:signature.index('(')]).strip()
    ret = head[:len(head) - len(simple_name(signature))] if head.endswith(simple_name(signature)) else head
    inner = signature[signature.index('(') + 1:signature.rindex(')')]
    return (normalise_return(ret), normalise_args(inner))


def read_graph(build_dir):
    functions = {}
    references = []  # (source key, target title, location)
    for ci in sorted(glob.glob(os.path.join(build_dir, '**', '*.ci'), recursive=True)):
        if '/CMakeFiles/pendrix_device_image' in ci:
            continue
        with open(ci, encoding='utf-8', errors='replace') as f:
            for line in f:
                m = NODE_RE.match(line)
                if m:
                    label = m.group('label').split('\\n')
                    b = BYTES_RE.search(m.group('label'))
                    if b:
                        key = m.group('title')
                        frame = int(b.group(1))
                        old = functions.get(key)
                        if old is None or old.frame < frame:
                            fn = Function(key, label[0], label[1] if len(label) > 1 else '', frame, b.group(2))
                            if old:
                                fn.calls, fn.indirect = old.calls, old.indirect
                            functions[key] = fn
                    continue
                m = EDGE_RE.match(line)
                if m:
                    references.append((m.group('src'), m.group('dst'), m.group('loc')))
    for src, dst, loc in references:
        fn = functions.get(src)
        if fn is None:
            continue
        if dst == '__indirect_call':
            if loc not in fn.indirect:
                fn.indirect.append(loc)
        elif (dst, loc) not in fn.calls:
            fn.calls.append((dst, loc))
    return functions


def address_taken(build_dir, functions):
    """Functions whose address some object stores or loads (not a call)."""
    by_symbol = {}
    for key in functions:
        by_symbol[key.split(':')[-1]] = key
    taken = set()
    objects = sorted(glob.glob(os.path.join(build_dir, '**', '*.obj'), recursive=True))
    for i in range(0, len(objects), 64):
        out = subprocess.run(['arm-none-eabi-readelf', '-rW'] + objects[i:i + 64],
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) < 5 or not parts[2].startswith('R_ARM_'):
                continue
            if parts[2] in ('R_ARM_THM_CALL', 'R_ARM_THM_JUMP24', 'R_ARM_THM_JUMP19', 'R_ARM_CALL', 'R_ARM_JUMP24',
                            'R_ARM_V4BX', 'R_ARM_NONE'):
                continue
            symbol = parts[4]
            if symbol.startswith('.text.'):
                symbol = symbol[len('.text.'):]
            if symbol in by_symbol:
                taken.add(by_symbol[symbol])
    return taken


class Sources:
    """Function-pointer types and bindings by name, from the firmware's sources."""

    def __init__(self, root, functions):
        self.root = root
        self.lines = {}
        self.member_types = defaultdict(set)  # name -> {normalised args}
        self.bindings = defaultdict(set)  # name -> {function simple names}
        self.aliases = defaultdict(set)  # name -> {other names}
        names = {fn.name for fn in functions.values()}
        typedefs = {}
        prototypes = {}
        self.struct_fields = {}
        self.struct_field_types = {}
        self.struct_field_structs = {}
        texts = {}
        for d in ('lib', 'target', 'applications'):
            for path in glob.glob(os.path.join(root, d, '**', '*.*'), recursive=True):
                if path.endswith(('.h', '.hpp', '.c', '.cpp')):
                    with open(path, encoding='utf-8', errors='replace') as f:
                        text = f.read()
                    texts[path] = re.sub(r'//[^\n]*|/\*.*?\*/', ' ', text, flags=re.S)
        for text in texts.values():
            for m in re.finditer(r'typedef\s+([\w\s\*]+?)\(\s*\*\s*(\w+)\s*\)\s*\(([^;]*?)\)\s*;', text):
                typedefs[m.group(2)] = (normalise_return(m.group(1)), normalise_args(m.group(3)))
        for text in texts.values():
            for m in re.finditer(r'([\w\*\s]+?)\(\s*\*\s*(\w+)\s*\)\s*\(([^;{]*?)\)\s*[;,)=]', text):
                self.member_types[m.group(2)].add((normalise_return(m.group(1)), normalise_args(m.group(3))))
            for t, args in typedefs.items():
                for m in re.finditer(r'\b' + t + r'\s*\**\s*(\w+)\s*[;,)\[=]', text):
                    self.member_types[m.group(1)].add(args)
            # Declarations and definitions: the parameter names of every function.
            for m in re.finditer(r'\b(\w+)\s*\(([^;{}()]*(?:\([^;{}()]*\)[^;{}()]*)*)\)\s*(?:const\s*)?[;{]', text):
                params = split_args(m.group(2))
                pnames = []
                for p in params:
                    f = re.search(r'\(\s*\*\s*(\w+)\s*\)', p) or re.search(r'(\w+)\s*(?:\[[^\]]*\])?\s*$', p)
                    pnames.append(f.group(1) if f else '')
                prototypes.setdefault(m.group(1), pnames)
            # Structures: field names in order, for positional initialisers.
            for m in re.finditer(r'(?:typedef\s+)?struct\s*(\w*)\s*\{([^{}]*)\}\s*(\w*)\s*;', text):
                fields = []
                field_types = {}
                field_structs = {}
                for decl in m.group(2).split(';'):
                    fp = re.search(r'([\w\*\s]*?)\(\s*\*\s*(\w+)\s*\)\s*\((.*)\)\s*$', decl, flags=re.S)
                    f = re.search(r'\(\s*\*\s*(\w+)\s*\)', decl) if fp else \
                        re.search(r'(\w+)\s*(?:\[[^\]]*\])?\s*$', decl)
                    if not f:
                        continue
                    fields.append(f.group(1))
                    if fp:
                        field_types[f.group(1)] = (normalise_return(fp.group(1)), normalise_args(fp.group(3)))
                    else:
                        t = re.match(r'^\s*(?:const\s+|volatile\s+|struct\s+)*(\w+)', decl)
                        if t:
                            field_structs[f.group(1)] = t.group(1)
                for tname in (m.group(1), m.group(3)):
                    if tname:
                        self.struct_fields[tname] = fields
                        self.struct_field_types[tname] = field_types
                        self.struct_field_structs[tname] = field_structs
        for text in texts.values():
            for m in re.finditer(r'(?:\.|->)\s*(\w+)\s*=\s*&?\s*(\w+)\s*[;,}]', text):
                self._bind(m.group(1), m.group(2), names)
            for m in re.finditer(r'(?<![\w.>])(\w+)\s*=\s*&?\s*(\w+)\s*;', text):
                self._bind(m.group(1), m.group(2), names)
            # Positional initialisers of structures (tables of rows included).
            for m in re.finditer(r'\b(\w+)\s+\w+\s*(?:\[[^\]]*\])?\s*=\s*\{', text):
                fields = self.struct_fields.get(m.group(1))
                if not fields:
                    continue
                start = m.end() - 1
                body = self._braced(text, start)
                rows = re.findall(r'\{([^{}]*)\}', body) or [body]
                for row in rows:
                    for field, value in zip(fields, split_args(row)):
                        value = value.strip().lstrip('&').strip()
                        if re.match(r'^\w+$', value):
                            self._bind(field, value, names)
            for m in re.finditer(r'\b(\w+)\s*\(', text):
                callee = m.group(1)
                if callee not in prototypes:
                    continue
                args = self._call_args(text, m.end() - 1)
                for pname, arg in zip(prototypes[callee], args):
                    a = re.sub(r'^\([^()]*\)\s*', '', arg.strip()).lstrip('&').strip()
                    if pname and re.match(r'^\w+$', a):
                        self._bind(pname, a, names)
        # Positional rows of function-pointer tables: every function named in an
        # initialiser list binds to the table's element type by position, which the
        # type filter then checks.
        self.table_functions = set()
        for text in texts.values():
            for m in re.finditer(r'=\s*\{([^;]*?)\}\s*;', text, flags=re.S):
                for ident in re.findall(r'\b(\w+)\b', m.group(1)):
                    if ident in names:
                        self.table_functions.add(ident)
        for tname, fstructs in self.struct_field_structs.items():
            for field, ftype in fstructs.items():
                if ftype in typedefs:
                    self.struct_field_types[tname][field] = typedefs[ftype]
        self.typedefs = typedefs
        changed = True
        while changed:
            changed = False
            for name, others in list(self.aliases.items()):
                for other in list(others):
                    extra = self.bindings[other] - self.bindings[name]
                    if extra:
                        self.bindings[name] |= extra
                        changed = True

    def _bind(self, name, value, names):
        if value in names:
            self.bindings[name].add(value)
        elif value != name:
            self.aliases[name].add(value)

    @staticmethod
    def _braced(text, open_brace):
        depth = 0
        for i in range(open_brace, len(text)):
            if text[i] == '{':
                depth += 1
            elif text[i] == '}':
                depth -= 1
                if depth == 0:
                    return text[open_brace + 1:i]
        return ''

    @staticmethod
    def _call_args(text, open_paren):
        depth, i = 0, open_paren
        while i < len(text):
            ch = text[i]
            if ch == '(':
                depth += 1
            elif ch == ')':
                depth -= 1
                if depth == 0:
                    return split_args(text[open_paren + 1:i])
            elif ch == ';' and depth <= 1:
                break
            i += 1
        return []

    def line(self, path, number):
        if path not in self.lines:
            try:
                with open(path, encoding='utf-8', errors='replace') as f:
                    self.lines[path] = f.read().split('\n')
            except OSError:
                self.lines[path] = []
        lines = self.lines[path]
        return lines[number - 1] if 0 < number <= len(lines) else ''

    def called_name(self, location, build_dir):
        m = re.match(r'^(.*):(\d+):(\d+)$', location)
        if not m:
            return None
        path = m.group(1)
        if not os.path.isabs(path):
            path = os.path.normpath(os.path.join(build_dir, path))
        number = int(m.group(2))
        text = self.line(path, number)[:int(m.group(3)) - 1]
        n = re.search(r'(\w+)\s*(?:\[[^\]]*\])?\s*\)?\s*$', text)
        if not n:
            return None, None
        name = n.group(1)
        # The type of the member called: the structure of the object it is read from,
        # by the object's declaration above the call or its own field declaration.
        o = re.search(r'(\w+)\s*(?:\[[^\]]*\])?\s*(?:->|\.)\s*' + name + r'\s*(?:\[[^\]]*\])?\s*\)?\s*$', text)
        if o:
            obj = o.group(1)
            struct = None
            for k in range(number, max(0, number - 400), -1):
                d = re.search(r'\b(\w+)\s*\*?\s*\b' + obj + r'\b\s*[,;=)\[]', self.line(path, k))
                if d and d.group(1) in self.struct_field_types:
                    struct = d.group(1)
                    break
            if struct is None:
                owners = {fs[obj] for fs in self.struct_field_structs.values() if obj in fs
                          and fs[obj] in self.struct_field_types}
                if len(owners) == 1:
                    struct = owners.pop()
            if struct and name in self.struct_field_types.get(struct, {}):
                return name, {self.struct_field_types[struct][name]}
        return name, None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('build_dir')
    parser.add_argument('--source', default=os.path.normpath(os.path.join(os.path.dirname(__file__), '..')))
    parser.add_argument('--markdown')
    parser.add_argument('--verbose', action='store_true')
    parser.add_argument('--main-stack', type=int, default=1024,
                        help='bytes of the reset stack at the top of RAM, where the handlers run')
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    root = os.path.abspath(args.source)

    functions = read_graph(build_dir)
    if not functions:
        print('no call graph (.ci files) in %s: build the device preset first' % build_dir)
        return 1
    by_name = defaultdict(list)
    by_title = {}
    for key, fn in functions.items():
        by_name[fn.name].append(key)
        by_title[key] = key
    taken = address_taken(build_dir, functions)
    sources = Sources(root, functions)

    kernel_api = set()
    with open(os.path.join(root, 'lib', 'kivo', 'rtos', 'rtos.h'), encoding='utf-8') as f:
        for m in re.finditer(r'\b([a-zA-Z]\w*)\s*\(', f.read()):
            kernel_api.add(m.group(1))

    unresolved_sites = []
    type_only_sites = []
    external = defaultdict(set)
    resolved = {}

    def callees(key):
        if key in resolved:
            return resolved[key]
        fn = functions[key]
        out = []
        for target, loc in fn.calls:
            if target in functions:
                out.append((target, loc))
            else:
                external[target].add(fn.name)
        for loc in fn.indirect:
            name, types = sources.called_name(loc, build_dir)
            if types is None:
                types = sources.member_types.get(name, set()) if name else set()
            if not types:
                unresolved_sites.append((fn.name, loc, name))
                continue
            candidates = {k for k in taken if signature_args(functions[k].signature) in types}
            bound = sources.bindings.get(name, set())
            narrowed = {k for k in candidates if functions[k].name in bound}
            if narrowed:
                candidates = narrowed
            elif candidates:
                type_only_sites.append((fn.name, loc, name, len(candidates)))
            else:
                unresolved_sites.append((fn.name, loc, name))
            out.extend((k, loc) for k in sorted(candidates))
        resolved[key] = out
        return out

    recursion = set()
    memo = {}
    on_path = set()

    def depth(key):
        """(worst-case bytes from entering key, path of keys)."""
        if key in memo:
            return memo[key]
        on_path.add(key)
        fn = functions[key]
        best, best_path = 0, []
        for target, loc in callees(key):
            if (fn.name, functions[target].name) in INFEASIBLE:
                continue
            if target in on_path:
                recursion.add((fn.name, functions[target].name))
                continue
            d, p = depth(target)
            if d > best:
                best, best_path = d, p
        for target, _ in fn.calls:
            if target not in functions and target in kernel_api and KERNEL_CALL_ALLOWANCE > best:
                best, best_path = KERNEL_CALL_ALLOWANCE, ['(kernel: %s)' % target]
        on_path.discard(key)
        result = (fn.frame + best, [key] + best_path)
        memo[key] = result
        return result

    def find(name):
        keys = by_name.get(name, [])
        return max(keys, key=lambda k: depth(k)[0]) if keys else None

    # The threads and their declared stacks, from the sources.
    threads = []
    texts = {}
    for d in ('lib', 'target', 'applications'):
        for path in glob.glob(os.path.join(root, d, '**', '*.cpp'), recursive=True):
            with open(path, encoding='utf-8', errors='replace') as f:
                texts[path] = f.read()
    constants = {}
    for text in texts.values():
        for m in re.finditer(r'#define\s+(\w+)\s+\(?(\d+)u?U?\)?\s*$', text, flags=re.M):
            constants[m.group(1)] = int(m.group(2))
        for m in re.finditer(r'constexpr\s+\w+\s+(\w+)\s*=\s*(\d+)u?U?\s*;', text):
            constants[m.group(1)] = int(m.group(2))
    for path in glob.glob(os.path.join(root, '**', '*.h'), recursive=True):
        if '/build' in path:
            continue
        with open(path, encoding='utf-8', errors='replace') as f:
            for m in re.finditer(r'#define\s+(\w+)\s+\(?(\d+)u?U?\)?\s*$', f.read(), flags=re.M):
                constants.setdefault(m.group(1), int(m.group(2)))

    def size_of(expr):
        expr = expr.strip()
        expr = re.sub(r'^(static_cast<[^>]*>|\(\w+\))\s*', '', expr).strip('() ')
        if expr.isdigit():
            return int(expr)
        return constants.get(expr)

    body = find('kivo_thread_body')
    texts_all = '\n'.join(texts.values())
    for path, text in sorted(texts.items()):
        if path.endswith('applications.cpp'):
            for m in re.finditer(r'\{\s*(\w+)\s*,\s*"([^"]+)"\s*,\s*"[^"]*"\s*,\s*(\w+)\s*,', text):
                threads.append((m.group(2), [m.group(1)], size_of(m.group(3)), 'thread'))
        for m in re.finditer(r'kivo_thread_alloc_ex\(\s*"([^"]+)"\s*,\s*([^,]+),\s*(\w+)\s*,', text):
            if 'hook->stack_size' in m.group(2):
                # One thread per row of the start-up hook table.
                hooks = re.search(r'PENDRIX_ON_SYSTEM_START\[\]\s*=\s*\{(.*?)\};', texts_all, flags=re.S)
                rows_ = re.findall(r'\{\s*(\w+)\s*,\s*(\w+)\s*\}', hooks.group(1)) if hooks else []
                for callback, size in rows_:
                    threads.append(('Hook thread (%s)' % callback, [m.group(3), callback], size_of(size), 'thread'))
                continue
            threads.append((m.group(1), [m.group(3)], size_of(m.group(2)), 'thread'))
        for m in re.finditer(r'thread_init\(\s*[^,]+,\s*"([^"]+)"\s*,\s*[^,]+,\s*(\w+)\s*,\s*([^,]+),', text):
            threads.append((m.group(1), ['pixa_osal_thread_body', m.group(2)], size_of(m.group(3)), 'thread'))
        m = re.search(r'vApplicationGetTimerTaskMemory.*?stack_size\s*=\s*(\d+)', text, flags=re.S)
        if m:
            threads.append(('TimersSrv', None, int(m.group(1)) * 4, 'timer'))
        m = re.search(r'vApplicationGetIdleTaskMemory.*?stack_size\s*=\s*(\d+)', text, flags=re.S)
        if m:
            threads.append(('(-_-)', None, int(m.group(1)) * 4, 'idle'))

    problems = []
    rows = []
    for name, entries, declared, kind in threads:
        if declared is None:
            problems.append('%s: declared stack size not found' % name)
            continue
        if kind == 'thread':
            keys = [find(e) for e in entries]
            if None in keys or body is None:
                problems.append('%s: entry %s not in the call graph' % (name, ' -> '.join(entries)))
                continue
            # The core's thread body, then the trampolines, then the entry.
            total, path = functions[body].frame, [body]
            for k in keys[:-1]:
                total += functions[k].frame
                path.append(k)
            d, p = depth(keys[-1])
            total += d
            path += p
        elif kind == 'timer':
            # The timer task runs the callbacks of the firmware's kernel timers and the
            # functions it pends.
            timer_args = signature_args('void f(TimerHandle_t)')
            pended_args = signature_args('void f(void*, uint32_t)')
            total, path = 0, []
            for k in sorted(taken):
                a = signature_args(functions[k].signature)
                if a in (timer_args, pended_args):
                    d, p = depth(k)
                    if d > total:
                        total, path = d, p
            total += KERNEL_CALL_ALLOWANCE
            path = ['(kernel timer task)'] + path
        else:
            total, path = KERNEL_CALL_ALLOWANCE, ['(kernel idle task)']
        total += SWITCH_FRAME
        rows.append((name, total, declared, path))

    # Interrupt handlers on the main stack.
    handlers = sorted((k for k, fn in functions.items() if re.search(r'_(IRQ)?Handler$', fn.name)),
                      key=lambda k: -depth(k)[0])
    handler_worst = depth(handlers[0]) if handlers else (0, [])
    main_stack = args.main_stack
    # Each exception entry pushes its frame on the main stack as well.
    handler_total = handler_worst[0] + 104

    def show(path, count=4):
        names = []
        for k in path:
            names.append(functions[k].name if k in functions else k)
        return ' > '.join(names[:count]) + (' > ...' if len(names) > count else '')

    def deepest(path, count=4):
        # The deepest path's top functions: where the path leaves the entry.
        names = [functions[k].name if k in functions else k for k in path]
        return ' > '.join(names[-count:]) if len(names) > count else ' > '.join(names)

    print('%-22s %10s %10s  %s' % ('thread', 'worst case', 'declared', 'deepest path'))
    failed = False
    for name, total, declared, path in rows:
        flag = '' if total <= declared else '  EXCEEDS'
        if total > declared:
            if total <= REPORTED_OVERRUNS.get(name, 0):
                flag += ' (reported, up to %d)' % REPORTED_OVERRUNS[name]
            else:
                failed = True
        print('%-22s %10d %10d  %s%s' % (name, total, declared, show(path, 6), flag))
        if total > declared or args.verbose:
            print('    ' + ' > '.join('%s (%d)' % (functions[k].name, functions[k].frame) if k in functions else k
                                      for k in path))
    print('%-22s %10d %10s  %s' % ('interrupts (main)', handler_total, main_stack or '?', show(handler_worst[1], 6)))
    if main_stack is not None and handler_total > main_stack:
        print('    the deepest interrupt handler exceeds the main stack the heap leaves')
        failed = True

    print('\nLeft out as impossible on this device: ' +
          ', '.join('%s -> %s (%s)' % (a, b, why) for (a, b), why in sorted(INFEASIBLE.items())))
    print('Included on every thread: %d bytes of exception frame and task switch state; %d bytes for'
          ' each call into the kernel.' % (SWITCH_FRAME, KERNEL_CALL_ALLOWANCE))
    dyn = sorted(fn.name for fn in functions.values() if fn.qualifier != 'static')
    if dyn:
        print('Frames of dynamic size (counted at their static part): ' + ', '.join(dyn))
    if recursion:
        print('Recursion (each cycle counted once): ' + ', '.join('%s -> %s' % r for r in sorted(recursion)))
    if type_only_sites:
        print('Indirect calls resolved by type only (every address-taken function of the type): %d' %
              len(type_only_sites))
        if args.verbose:
            for fn, loc, name, n in type_only_sites:
                print('    %s: %s() at %s, %d candidates' % (fn, name, loc, n))
    if unresolved_sites:
        print('Indirect calls not resolved (not counted): %d' % len(unresolved_sites))
        for fn, loc, name in sorted(set(unresolved_sites)):
            print('    %s: %s at %s' % (fn, name or '?', os.path.relpath(loc.split(':')[0], root) if os.path.isabs(loc.split(':')[0]) else loc))
    outside = sorted(t for t in external if t not in kernel_api)
    print('Calls out of the firmware (standard library, cJSON, zlib, board registers; frames not counted): %d'
          % len(outside))
    if args.verbose:
        print('    ' + ' '.join(outside))
    for p in problems:
        print('ERROR: ' + p)

    if args.markdown:
        with open(args.markdown, 'w', encoding='utf-8') as f:
            f.write('| Thread | Worst case (bytes) | Declared (bytes) | Deepest path (from the entry) |\n')
            f.write('|---|---:|---:|---|\n')
            for name, total, declared, path in rows:
                mark = ' **exceeds**' if total > declared else ''
                f.write('| %s | %d%s | %d | %s |\n' % (name, total, mark, declared, show(path, 6).replace('|', '\\|')))
            f.write('| interrupts (main stack) | %d | %s | %s |\n' % (handler_total, main_stack or '?',
                                                                     show(handler_worst[1], 6)))
    return 1 if failed or problems else 0


if __name__ == '__main__':
    sys.exit(main())
