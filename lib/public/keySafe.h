// Key safes: data sealed for the users of a key ring.
#ifndef KEY_SAFE_H
#define KEY_SAFE_H

struct KeySafe;

// Frees a key safe and wipes what it held; NULL is ignored.
void KeySafe_Destroy(KeySafe *keySafe);

#endif
