// Pieces of the message module, for its tests and the message catalogue.
#ifndef MSG_INT_H
#define MSG_INT_H

// TRUE when the printf conversions of `translated` are those of `original`,
// in order and kind (length modifier and conversion; "*" widths and
// precisions count as int arguments). A format holding "%n" never matches.
bool MsgSameConversions(const char *original, const char *translated);

struct Dictionary;

// The message catalogue is a dictionary that the catalogue module
// (lib/msgCatalog, above the dictionary) loads; the message buffer reaches it
// only through the operations handed over with it.
struct MsgCatalogOps {
  // The translated format of message `id`, or NULL when it has none.
  const char *(*lookup)(Dictionary *catalog, const char *id);
  void (*free)(Dictionary *catalog);
};

// The current catalogue, or NULL.
Dictionary *MsgGetCatalog(void);
// Makes `catalog` (NULL for none) the catalogue, freeing a different previous
// one with its own operations.
void MsgSetCatalog(Dictionary *catalog, const MsgCatalogOps *ops);
// The locale Msg_GetLocale reports (NULL: none).
void MsgSetLocaleName(const char *locale);

#endif
