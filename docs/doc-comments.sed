# Doxygen input filter for the public headers, which carry plain // comments:
# the opening paragraph of a header becomes its file documentation, a comment
# on lines of its own documents the declaration that follows, and a comment
# after a declaration on the same line (after ';' or ',') documents that
# declaration. Line numbers stay as they are (one line in, one line out,
# except the first, which gains the @file line in front of it).
1s|^// ?(.*)$|/// @file\n/// \1|
s|^([[:space:]]*)//([^/]\|$)|\1///\2|
s|([;,])([[:space:]]+)//([^/])|\1\2///<\3|
# An include guard's #define right after its #ifndef is blanked: it is no
# interface of the header.
/^#ifndef [A-Za-z0-9_]+$/{
  N
  s|^(#ifndef ([A-Za-z0-9_]+))\n#define \2$|\1\n|
}
