# Doxygen input filter for the public headers, which carry plain // comments:
# the opening paragraph of a header becomes its file documentation, a comment
# on lines of its own documents the declaration that follows, and a comment
# after a declaration on the same line (after ';' or ',') documents that
# declaration. A comment followed by a blank line is a section heading, not
# documentation, and stays a plain comment. "// @{" and "// @}" open and close
# a member group: the first member's comment documents every member. Line
# numbers stay as they are (one line in, one line out, except the first,
# which gains the @file line in front of it).
#
# A '%' in a comment is a percent sign (as in %NAME% or "%REPLY.>"), not
# the documentation's mark that keeps the next word from becoming a link.
/\/\//s/%/\\%/g
# The opening paragraph (line 1 up to the first line that is no comment) is
# documentation whatever follows it.
1,/^([^/]|$)/b convert
# Group markers are always converted, so that they never end a heading.
s|^([[:space:]]*)// ?(@[{}])$|\1///\2|
# Other comment lines are held until the line after them shows what they are.
/^[[:space:]]*\/\/([^/]|$)/{
  H
  $!d
}
# Flush the held comment lines, if any: converted unless a blank line follows.
x
/^$/b nothing_held
G
/\n[[:space:]]*$/!s|^([[:space:]]*)//([^/]\|$)|\1///\2|Mg
s|^\n||
s|\n[^\n]*$||
p
z
:nothing_held
x
:convert
1s|^// ?(.*)$|/// @file\n/// \1|
s|^([[:space:]]*)//([^/]\|$)|\1///\2|
s|([;,])([[:space:]]+)//([^/])|\1\2///<\3|
# An include guard's #define right after its #ifndef is blanked: it is no
# interface of the header.
/^#ifndef [A-Za-z0-9_]+$/{
  N
  s|^(#ifndef ([A-Za-z0-9_]+))\n#define \2$|\1\n|
}
