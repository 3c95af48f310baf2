#!/usr/bin/python3
"""Writes the schema-derived part of a message binding.

From a .proto file, compiled by protoc into a descriptor set, this writes
<name>.pb.desc.inc: the serialized file descriptor (annotated field by field),
the declaration counts, each record's member table and the dependency-index
list. The binding's hand-written source includes it; everything else of the
binding (the records, their operations, the start-up) stays hand-written.

The serialized descriptor is protoc's FileDescriptorProto as it comes, with
no source information: the same bytes that other tools read from a
descriptor set, so the binding and those tools agree on them.

Usage:
  gen_binding.py [--protoc PROTOC] --out DIR   FILE.proto   writes DIR/<name>.pb.desc.inc
  gen_binding.py [--protoc PROTOC] --check DIR FILE.proto   exits 1, showing the
      difference, when DIR/<name>.pb.desc.inc is not what would be written

Supported schemas are the ones the runtime codes: proto3 files without imports,
enums or extensions, whose messages have only singular string fields and no
nested declarations.
"""

import argparse
import difflib
import os
import subprocess
import sys
import tempfile

from google.protobuf import descriptor_pb2
from google.protobuf.descriptor import FieldDescriptor

BYTES_PER_LINE = 12

# Field names of the descriptor schema shown otherwise in the annotations:
# the option holds the binding's package path.
DISPLAY_NAMES = {"go_package": "package path"}


class SchemaError(Exception):
    pass


def compile_schema(protoc, proto):
    """protoc's FileDescriptorProto of `proto` (no source information)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "set.pb")
        subprocess.run(
            [protoc, "--proto_path=" + os.path.dirname(os.path.abspath(proto)),
             "--descriptor_set_out=" + out, os.path.abspath(proto)],
            check=True)
        with open(out, "rb") as f:
            fds = descriptor_pb2.FileDescriptorSet.FromString(f.read())
    if len(fds.file) != 1:
        raise SchemaError("expected one file in the descriptor set, got %d" % len(fds.file))
    return fds.file[0]


# ---- the serialized descriptor, annotated ------------------------------------

def read_varint(data, pos):
    value, shift = 0, 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if b < 0x80:
            return value, pos
        shift += 7


def comment_text(value):
    """A text for a line comment: quoted, escaped, never ending in a backslash."""
    out = []
    for ch in value.decode("utf-8", "backslashreplace"):
        if ch in '"\\':
            out.append("\\" + ch)
        elif ch.isprintable():
            out.append(ch)
        else:
            out.append(ch.encode("unicode_escape").decode("ascii"))
    return '"' + "".join(out) + '"'


def enum_text(fd, number):
    value = fd.enum_type.values_by_number.get(number)
    if value is None:
        return str(number)
    # LABEL_OPTIONAL -> optional, TYPE_STRING -> string
    return value.name.split("_", 1)[-1].lower()


def hex_lines(data, indent):
    return [indent + " ".join("0x%02x," % b for b in data[i:i + BYTES_PER_LINE])
            for i in range(0, len(data), BYTES_PER_LINE)]


def annotate(data, message_type, depth, lines):
    """Appends the bytes of one encoded message of `message_type`, each field
    behind a comment that names it; sub-messages are opened and annotated in
    turn."""
    pos = 0
    indent = "    "
    lead = indent + "//" + " " * (1 + 2 * depth)
    while pos < len(data):
        start = pos
        tag, pos = read_varint(data, pos)
        number, wire_type = tag >> 3, tag & 7
        fd = message_type.fields_by_number.get(number)
        if fd is None:
            raise SchemaError("field %d unknown to %s" % (number, message_type.full_name))
        name = "%d %s" % (number, DISPLAY_NAMES.get(fd.name, fd.name))
        if wire_type == 0:
            value, pos = read_varint(data, pos)
            if fd.type == FieldDescriptor.TYPE_ENUM:
                shown = enum_text(fd, value)
            elif fd.type == FieldDescriptor.TYPE_BOOL:
                shown = "true" if value else "false"
            else:
                shown = str(value)
            lines.append("%s%s: %s" % (lead, name, shown))
            lines += hex_lines(data[start:pos], indent)
        elif wire_type == 2:
            length, body = read_varint(data, pos)
            pos = body + length
            payload = data[body:pos]
            if fd.type != FieldDescriptor.TYPE_MESSAGE:
                lines.append("%s%s: %s" % (lead, name, comment_text(payload)))
                lines += hex_lines(data[start:pos], indent)
            elif length == 0:
                lines.append("%s%s: empty" % (lead, name))
                lines += hex_lines(data[start:pos], indent)
            else:
                lines.append("%s%s (%d bytes):" % (lead, name, length))
                lines += hex_lines(data[start:body], indent)
                annotate(payload, fd.message_type, depth + 1, lines)
        else:
            raise SchemaError("wire type %d in a file descriptor" % wire_type)


# ---- the tables derived from the schema --------------------------------------

def check_supported(file):
    if file.syntax != "proto3":
        raise SchemaError("only proto3 schemas are supported")
    if file.dependency:
        raise SchemaError("imports are not supported")
    if file.enum_type or file.extension:
        raise SchemaError("enums and extensions are not supported")
    for m in file.message_type:
        if m.nested_type or m.enum_type or m.extension or m.oneof_decl:
            raise SchemaError("%s: nested declarations and oneofs are not supported" % m.name)
        for f in m.field:
            if (f.type != descriptor_pb2.FieldDescriptorProto.TYPE_STRING
                    or f.label != descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL
                    or f.proto3_optional):
                raise SchemaError("%s.%s: only singular string fields are supported" % (m.name, f.name))


def member_name(field_name):
    """The record member of a schema field: "name" -> Name, "user_id" -> UserId."""
    return "".join(part[:1].upper() + part[1:] for part in field_name.split("_"))


def member_table(message):
    record = message.name
    rows = [("state", "kMessageState", "state", 0, None)]
    for f in message.field:
        rows.append((member_name(f.name), "kText", member_name(f.name), f.number, f.name))
    rows += [("unknownFields", "kBytes", "unknownFields", 0, None),
             ("sizeCache", "kInt32", "sizeCache", 0, None)]
    out = ["constexpr protobuf::MemberDesc k%sMembers[] = {" % record]
    for name, kind, member, number, field in rows:
        row = '    {"%s", protobuf::MemberKind::%s, offsetof(%s, %s), %d},' % (name, kind, record, member, number)
        if field is not None:
            row += '  // field %d "%s"' % (number, field)
        out.append(row)
    out.append("};")
    return out


SUB_LISTS = ["field types", "extension extendees", "extension types", "method inputs", "method outputs"]
METHOD_INPUTS, METHOD_OUTPUTS = 3, 4


def dependency_indexes(file):
    """The dependency entries in five sub-lists, then the start of each
    sub-list from the last down to the first, as the file builder reads them.
    With only string fields and no extensions, the entries are the methods'
    input and output types, each the index of a message of this file."""
    prefix = "." + file.package + "." if file.package else "."
    messages = {prefix + m.name: j for j, m in enumerate(file.message_type)}

    def entry(type_name, what):
        if type_name not in messages:
            raise SchemaError("%s: type %s is not declared in this file" % (what, type_name))
        j = messages[type_name]
        return "%d,  // %s: message %d, %s" % (j, what, j, file.message_type[j].name)

    sub_lists = [[] for _ in SUB_LISTS]
    for s in file.service:
        for md in s.method:
            sub_lists[METHOD_INPUTS].append(entry(md.input_type, md.name + "'s input"))
            sub_lists[METHOD_OUTPUTS].append(entry(md.output_type, md.name + "'s output"))

    rows, starts = [], []
    for entries in sub_lists:
        starts.append(len(rows))
        rows += entries
    for i in reversed(range(len(SUB_LISTS))):
        where = "from position %d" % starts[i] if sub_lists[i] else "empty"
        rows.append("%d,  // sub-list %d, %s: %s" % (starts[i], i, SUB_LISTS[i], where))
    return ["constexpr int32_t kDepIdxs[] = {"] + ["    " + r for r in rows] + ["};"]


def package_path(file):
    """The binding's package path: the option's text before any ';'."""
    return file.options.go_package.split(";", 1)[0]


def render(file):
    check_supported(file)
    raw = file.SerializeToString()
    base = os.path.splitext(os.path.basename(file.name))[0]
    lines = [
        "// Generated by tools/gen_binding.py from %s; do not edit. Regenerate with" % file.name,
        "//   cmake --build build --target regenerate_binding",
        "// Included by %s.pb.cc inside its unnamed namespace, after the records." % base,
        "",
        "// The package path under which this binding is compiled; the runtime shows",
        "// it in registration-conflict messages.",
        'constexpr std::string_view kBindingPackagePath = "%s";' % package_path(file),
        "",
        "// FileDescriptorProto of %s, field by field." % file.name,
        "constexpr uint8_t kRawDesc[] = {",
    ]
    annotate(raw, descriptor_pb2.FileDescriptorProto.DESCRIPTOR, 0, lines)
    lines += [
        "};",
        "",
        "// Top-level declarations of the file, as the file builder checks them.",
        "constexpr int32_t kNumEnums = %d;" % len(file.enum_type),
        "constexpr int32_t kNumMessages = %d;" % len(file.message_type),
        "constexpr int32_t kNumExtensions = %d;" % len(file.extension),
        "constexpr int32_t kNumServices = %d;" % len(file.service),
        "",
        "// Each record's members, read by the runtime once per type when the type's",
        "// slot is completed: schema fields carry their field number, the others 0.",
    ]
    for m in file.message_type:
        lines += member_table(m)
    lines += [
        "",
        "// Dependency entries, then where each of the five sub-lists starts, from",
        "// the last sub-list down to the first.",
    ]
    lines += dependency_indexes(file)
    return base + ".pb.desc.inc", "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--protoc", default="protoc")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--out", help="folder to write into")
    where.add_argument("--check", help="folder whose files must equal what is generated")
    parser.add_argument("proto")
    args = parser.parse_args()

    try:
        name, text = render(compile_schema(args.protoc, args.proto))
    except SchemaError as e:
        print("gen_binding: %s: %s" % (args.proto, e), file=sys.stderr)
        return 2

    if args.out:
        with open(os.path.join(args.out, name), "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
        return 0

    generated = text
    checked_in = os.path.join(args.check, name)
    try:
        with open(checked_in, encoding="utf-8") as f:
            current = f.read()
    except FileNotFoundError:
        current = ""
    if current == generated:
        return 0
    sys.stdout.writelines(difflib.unified_diff(
        current.splitlines(keepends=True), generated.splitlines(keepends=True),
        fromfile=checked_in, tofile="generated from " + args.proto))
    print("gen_binding: %s is not what %s generates; regenerate it" % (checked_in, args.proto), file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
