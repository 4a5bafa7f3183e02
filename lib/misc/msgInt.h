// Pieces of the message module, for its tests.
#ifndef MSG_INT_H
#define MSG_INT_H

// TRUE when the printf conversions of `translated` are those of `original`,
// in order and kind (length modifier and conversion; "*" widths and
// precisions count as int arguments). A format holding "%n" never matches.
bool MsgSameConversions(const char *original, const char *translated);

#endif
