/*
 * Checks sector encryption and sealed grains by recomputing the expected bytes along separate
 * routes: directly through the host library, and for sectors also through the openssl command line
 * tool. Contexts built from one fixed key and base IV feed thin wrappers that assert success, and
 * their output is compared with the reference helpers, which are tied to that same key. The sealed
 * grain tests work on one buffer in place, then damage or hand-build it to pin down which failures
 * leave it alone and which wipe it. Reference counting, generation, size arithmetic and use from
 * two threads are covered as well.
 */
#include "cryptoSector.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <memory>
#include <thread>

#include "byteOrder.h"
#include "cryptoTestUtil.h"
#include "hostFaults.h"

namespace {

using cryptoTest::Bytes;
using cryptoTest::FromHex;
using cryptoTest::HexDigitsOf;
using cryptoTest::Pattern;
using cryptoTest::RunCommand;
using cryptoTest::ToHex;

using cryptoTest::CtxPtr;

const Bytes kKey = FromHex("000102030405060708090a0b0c0d0e0f");
const Bytes kBaseIV = FromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f");

// The key handle is freed when this returns while the context stays in use, so every test also
// relies on the context not borrowing the caller's key.
CtxPtr MakeCtx(const Bytes &key = kKey, const Bytes &iv = kBaseIV) {
  cryptoTest::KeyPtr k = cryptoTest::MakeKey("AES-128", key);
  EXPECT_NE(k, nullptr);
  return CtxPtr(CryptoSector_CipherCtxCreate(k.get(), iv.data(), (uint32)iv.size()));
}

// Reference computations straight on the host library, independent of the
// key layer: one AES-128 pass without padding.
Bytes Evp(const char *name, bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &in) {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  EVP_CIPHER *cipher = EVP_CIPHER_fetch(NULL, name, NULL);
  Bytes out(in.size());
  int n = 0;
  // An empty IV is passed as NULL, which suits ECB, a mode that takes none.
  EXPECT_EQ(EVP_CipherInit_ex2(c, cipher, key.data(), iv.empty() ? NULL : iv.data(),
                               encrypt ? 1 : 0, NULL),
            1);
  // Without padding, one update call yields every block, so no final call is needed and the input
  // must be a multiple of 16 bytes. With padding on, decryption would hold back the last block and
  // the size check below would fail.
  EVP_CIPHER_CTX_set_padding(c, 0);
  EXPECT_EQ(EVP_CipherUpdate(c, out.data(), &n, in.data(), (int)in.size()), 1);
  EXPECT_EQ((size_t)n, in.size());
  EVP_CIPHER_free(cipher);
  EVP_CIPHER_CTX_free(c);
  return out;
}

// The base IV with the sector number XORed in, most significant byte first.
Bytes IVInput(const Bytes &base, uint64 sector) {
  Bytes b = base;
  uint8 s[8];
  ByteOrder_PutBE64(s, sector);
  // Only the first 8 of the 16 bytes change. Sector 1 touches just b[7], turning 0x87 into 0x86.
  for (int i = 0; i < 8; i++) {
    b[i] ^= s[i];
  }
  return b;
}

// The sector's IV is the mixed base IV encrypted as a single ECB block under the data key; the
// data is then one CBC run from that IV. Both key and base IV are the fixed ones, so this matches
// only contexts from MakeCtx() with its defaults.
Bytes RefSector(bool encrypt, uint64 sector, const Bytes &in) {
  Bytes iv = Evp("AES-128-ECB", true, kKey, {}, IVInput(kBaseIV, sector));
  return Evp("AES-128-CBC", encrypt, kKey, iv, in);
}

// The library call takes no length: `in` must hold a full 512-byte sector.
Bytes Crypt(CryptoSectorCipherCtx *ctx, bool encrypt, uint64 sector, const Bytes &in) {
  Bytes out(512);
  EXPECT_EQ(CryptoSector_Crypt(encrypt, ctx, sector, in.data(), out.data()), 0u);
  return out;
}

TEST(CryptoSectorTest, SectorNumberEntersTheIVMostSignificantByteFirst) {
  EXPECT_EQ(ToHex(IVInput(kBaseIV, 1)), "f0e1d2c3b4a59686"
                                        "78695a4b3c2d1e0f");
  EXPECT_EQ(ToHex(IVInput(kBaseIV, 0x0102030405060708ull)), "f1e3d1c7b1a3918f"
                                                            "78695a4b3c2d1e0f");

  CtxPtr ctx = MakeCtx();
  Bytes plain = Pattern(512, 1);
  // The values reach both ends of the 64-bit range. 1 << 32 changes only b[3], so cutting the
  // sector number to 32 bits would give it the IV of sector 0 and fail here.
  for (uint64 s : {0ull, 1ull, 0x0102030405060708ull, 0xFFFFFFFFFFFFFFFFull, 1ull << 32}) {
    Bytes enc = Crypt(ctx.get(), true, s, plain);
    EXPECT_EQ(enc, RefSector(true, s, plain)) << s;
    EXPECT_EQ(Crypt(ctx.get(), false, s, enc), plain) << s;
  }
}

TEST(CryptoSectorTest, SectorsMatchTheOpensslTool) {
  if (!cryptoTest::HaveOpensslTool()) {
    GTEST_SKIP() << "no openssl tool";
  }
  testSupport::TempDir dir;
  CtxPtr ctx = MakeCtx();
  Bytes plain = Pattern(512, 2);
  cryptoTest::WriteFile(dir.File("plain"), std::string(plain.begin(), plain.end()));
  for (uint64 s : {0ull, 1ull, 77ull, 0x0102030405060708ull}) {
    Bytes ivIn = IVInput(kBaseIV, s);
    cryptoTest::WriteFile(dir.File("ivin"), std::string(ivIn.begin(), ivIn.end()));
    // Encrypts the single IV block with the tool; od turns the binary result into text, from which
    // HexDigitsOf later drops the spaces and line breaks.
    cryptoTest::CommandResult iv = RunCommand("openssl enc -aes-128-ecb -nopad -K " + ToHex(kKey) +
                                              " -in " + dir.File("ivin") + " | od -An -tx1");
    ASSERT_EQ(iv.status, 0);
    // The -v makes od print repeated lines in full instead of folding them into an asterisk, which
    // would lose digits.
    cryptoTest::CommandResult ct =
        RunCommand("openssl enc -aes-128-cbc -nopad -K " + ToHex(kKey) + " -iv " +
                   HexDigitsOf(iv.out) + " -in " + dir.File("plain") + " | od -An -v -tx1");
    ASSERT_EQ(ct.status, 0);
    EXPECT_EQ(HexDigitsOf(ct.out), ToHex(Crypt(ctx.get(), true, s, plain))) << s;
  }
}

TEST(CryptoSectorTest, SameDataDiffersBetweenSectorsAndRepeatsInOne) {
  CtxPtr ctx = MakeCtx();
  Bytes plain(512, 0x5A);
  Bytes a = Crypt(ctx.get(), true, 10, plain);
  EXPECT_NE(a, Crypt(ctx.get(), true, 11, plain));
  EXPECT_EQ(a, Crypt(ctx.get(), true, 10, plain));
  // In place.
  Bytes inPlace = plain;
  // Input and output may be the same buffer, and the result must equal that of separate buffers.
  ASSERT_EQ(CryptoSector_Crypt(TRUE, ctx.get(), 10, inPlace.data(), inPlace.data()), 0u);
  EXPECT_EQ(inPlace, a);
  ASSERT_EQ(CryptoSector_Crypt(FALSE, ctx.get(), 10, inPlace.data(), inPlace.data()), 0u);
  EXPECT_EQ(inPlace, plain);
}

TEST(CryptoSectorTest, ContextWithAWrongIVSizeFails) {
  // Only 8 bytes of IV are given here, and the error is expected from the crypt call rather than
  // while the context is being made.
  CtxPtr ctx = MakeCtx(kKey, Bytes(kBaseIV.begin(), kBaseIV.begin() + 8));
  Bytes plain(512, 1), out(512);
  EXPECT_EQ(CryptoSector_Crypt(TRUE, ctx.get(), 0, plain.data(), out.data()),
            (CryptoError)CRYPTO_ERROR_BAD_BUFFER_SIZE);
  // Encrypting in place, the failure leaves no plaintext in the output.
  Bytes inPlace(512, 1);
  EXPECT_EQ(CryptoSector_Crypt(TRUE, ctx.get(), 0, inPlace.data(), inPlace.data()),
            (CryptoError)CRYPTO_ERROR_BAD_BUFFER_SIZE);
  EXPECT_EQ(inPlace, Bytes(512, 0));
}

// The key's cipher contexts keep chaining state: two threads on one sector
// context must still each get the sector's own ciphertext.
TEST(CryptoSectorTest, ConcurrentUseOfOneContextGivesExactSectors) {
  CtxPtr ctx = MakeCtx();
  Bytes plain = Pattern(512, 3);
  auto worker = [&](uint64 base, int *bad) {
    for (uint64 s = base; s < base + 300; s++) {
      Bytes out(512);
      // The round trip exposes mixed-up state: a sector encrypted from the other thread's IV but
      // decrypted from its own comes back with a different first block.
      if (CryptoSector_Crypt(TRUE, ctx.get(), s, plain.data(), out.data()) != 0 ||
          CryptoSector_Crypt(FALSE, ctx.get(), s, out.data(), out.data()) != 0 || out != plain) {
        (*bad)++;
      }
    }
  };
  int bad1 = 0, bad2 = 0;
  // The sector ranges 0 to 299 and 1000 to 1299 do not overlap, so the threads never share an IV.
  // Each has its own counter, read only after both joins, so no lock is needed.
  std::thread t1(worker, 0, &bad1), t2(worker, 1000, &bad2);
  t1.join();
  t2.join();
  EXPECT_EQ(bad1 + bad2, 0);
}

TEST(CryptoSectorTest, GenerateMakesASymmetricContext) {
  CryptoSectorCipherCtx *raw = NULL;
  ASSERT_EQ(CryptoSector_CipherCtxGenerate(cryptoTest::Cipher("AES-256"), &raw), 0u);
  CtxPtr ctx(raw);
  EXPECT_EQ(ctx->refCount, 1);
  EXPECT_EQ(CryptoSector_CipherCtxGetIVSize(ctx.get()), 16u);
  EXPECT_STREQ(CryptoCipher_ToString(CryptoSector_CipherCtxGetCipher(ctx.get())), "AES-256");
  EXPECT_NE(CryptoSector_CipherCtxGetKey(ctx.get()), nullptr);
  CryptoSectorCipherCtx *other = NULL;
  ASSERT_EQ(CryptoSector_CipherCtxGenerate(cryptoTest::Cipher("AES-256"), &other), 0u);
  CtxPtr holdOther(other);
  // Two generated contexts must not share an IV, so it cannot be a constant.
  EXPECT_NE(memcmp(CryptoSector_CipherCtxGetIV(ctx.get()), CryptoSector_CipherCtxGetIV(other), 16),
            0);

  // Starts out non-NULL so that the check below proves a failed generate clears its output. It is
  // only an alias; `ctx` still owns the context.
  CryptoSectorCipherCtx *rsa = raw;
  EXPECT_EQ(CryptoSector_CipherCtxGenerate(cryptoTest::Cipher("RSA-512"), &rsa),
            (CryptoError)CRYPTO_ERROR_OPERATION_FAILED);
  EXPECT_EQ(rsa, nullptr);
  EXPECT_EQ(CryptoSector_CipherCtxGetCipher(NULL), nullptr);
}

// The expansion is the pad up to the next 16-byte boundary plus 16 for the IV and 20 for the tag.
// 4096 needs no pad, giving 36; 4095 needs 1, giving 37; a single byte needs 15, giving 51, which
// is also the maximum.
TEST(CryptoSectorTest, ExpansionPadsToTheBlockAndAddsIVAndTag) {
  CtxPtr ctx = MakeCtx();
  EXPECT_EQ(CryptoSector_CipherCtxExpansion(ctx.get(), 4096), 36u);
  EXPECT_EQ(CryptoSector_CipherCtxExpansion(ctx.get(), 4095), 37u);
  EXPECT_EQ(CryptoSector_CipherCtxExpansion(ctx.get(), 1), 51u);
  EXPECT_EQ(CryptoSector_CipherCtxMaxExpansion(ctx.get()), 51u);
}

TEST(CryptoSectorTest, TwoReleasesAfterOneGrabFreeOnce) {
  // Taken out of the smart pointer so that the two releases below are the only ones.
  CryptoSectorCipherCtx *ctx = MakeCtx().release();
  EXPECT_EQ(CryptoSector_CipherCtxGrab(ctx), ctx);
  EXPECT_EQ(ctx->refCount, 2);
  CryptoSector_CipherCtxRelease(ctx);
  EXPECT_EQ(ctx->refCount, 1);
  CryptoSector_CipherCtxRelease(ctx);  // frees; the sanitizer catches a second free
  EXPECT_EQ(CryptoSector_CipherCtxGrab(NULL), nullptr);
  CryptoSector_CipherCtxRelease(NULL);
}

// --- Sealed grains ---

struct Sealed {
  Bytes buf;  // text, pad, IV, tag
  uint32 textSize;
  uint32 expansion;
};

Sealed Seal(CryptoSectorCipherCtx *ctx, uint64 start, const Bytes &text, const Bytes *extra) {
  Sealed s;
  s.textSize = (uint32)text.size();
  s.expansion = CryptoSector_CipherCtxExpansion(ctx, s.textSize);
  s.buf = text;
  // The room after the text is filled with 0xEE, not zero, so a pad that sealing failed to clear
  // would show up after decryption.
  s.buf.resize(text.size() + s.expansion, 0xEE);
  EXPECT_EQ(CryptoSector_HMACEncrypt(ctx, start, s.buf.data(), s.textSize, s.expansion,
                                     extra != NULL ? extra->data() : NULL,
                                     extra != NULL ? (uint32)extra->size() : 0),
            0u);
  return s;
}

// Decrypts in place: on success the text stands in the first textSize bytes of s->buf.
CryptoError Open(CryptoSectorCipherCtx *ctx, uint64 start, Sealed *s, const Bytes *extra) {
  return CryptoSector_HMACDecrypt(ctx, start, s->buf.data(), s->textSize, s->expansion,
                                  extra != NULL ? extra->data() : NULL,
                                  extra != NULL ? (uint32)extra->size() : 0);
}

Bytes Hmac(const Bytes &key, const Bytes &data) {
  uint8 out[20];
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), (int)key.size(), data.data(), data.size(), out, &len);
  return Bytes(out, out + len);
}

TEST(CryptoSectorTest, SealedGrainHasItsLayout) {
  CtxPtr ctx = MakeCtx();
  Bytes extra = {0x11, 0x22, 0x33, 0x44};
  for (uint32 size : {1u, 15u, 16u, 17u, 4095u, 4096u}) {
    Bytes text = Pattern(size, size);
    Sealed s = Seal(ctx.get(), 0x1234567890ull, text, &extra);
    // The outer remainder turns a pad of 16 into 0 for whole blocks. Size 17 gives 15, for a
    // buffer of 17 + 15 + 16 + 20 = 68 bytes.
    uint32 pad = (16 - size % 16) % 16;
    ASSERT_EQ(s.buf.size(), size + pad + 16 + 20u);
    Bytes cipherText(s.buf.begin(), s.buf.begin() + size + pad);
    Bytes iv(s.buf.begin() + size + pad, s.buf.begin() + size + pad + 16);
    Bytes tag(s.buf.end() - 20, s.buf.end());
    Bytes padded = text;
    padded.resize(size + pad, 0);
    // The stored IV is used as it stands, without the ECB step that sectors have.
    EXPECT_EQ(Evp("AES-128-CBC", false, kKey, iv, cipherText), padded) << size;
    // The tag covers the start sector as 8 bytes, least significant first, unlike the sector IV;
    // then the ciphertext, pad included, and the IV; then the extra text. The cipher key also keys
    // the HMAC.
    Bytes macInput = FromHex("9078563412000000");
    macInput.insert(macInput.end(), s.buf.begin(), s.buf.end() - 20);
    macInput.insert(macInput.end(), extra.begin(), extra.end());
    EXPECT_EQ(Hmac(kKey, macInput), tag) << size;

    ASSERT_EQ(Open(ctx.get(), 0x1234567890ull, &s, &extra), 0u);
    EXPECT_EQ(Bytes(s.buf.begin(), s.buf.begin() + size), text);
  }
  // The IV is fresh for every seal.
  Bytes text(100, 7);
  EXPECT_NE(Seal(ctx.get(), 0, text, NULL).buf, Seal(ctx.get(), 0, text, NULL).buf);
}

TEST(CryptoSectorTest, AnyFlippedBitFailsAndLeavesTheBuffer) {
  CtxPtr ctx = MakeCtx();
  Bytes extra = {9, 8, 7};
  Sealed s = Seal(ctx.get(), 5, Pattern(20, 4), &extra);
  const Bytes sealed = s.buf;
  // 20 bytes of text seal into 68, so 544 bits are tried, across ciphertext, IV and tag. An
  // unchanged buffer means the tag is checked before any decrypted byte is written.
  for (size_t bit = 0; bit < sealed.size() * 8; bit++) {
    s.buf = sealed;
    s.buf[bit / 8] ^= (uint8)(1u << (bit % 8));
    const Bytes flipped = s.buf;
    ASSERT_EQ(Open(ctx.get(), 5, &s, &extra), (CryptoError)CRYPTO_ERROR_OPERATION_FAILED) << bit;
    ASSERT_EQ(s.buf, flipped) << bit;
  }
}

TEST(CryptoSectorTest, WrongStartOrExtraTextFailsAndLeavesTheBuffer) {
  CtxPtr ctx = MakeCtx();
  Bytes extra = {1, 2, 3, 4};
  Bytes otherExtra = {1, 2, 3, 5};
  struct Case {
    const char *what;
    bool sealWithExtra;
    uint64 openStart;
    const Bytes *openExtra;
  } cases[] = {
      {"start sector", true, 8, &extra},
      {"extra text", true, 7, &otherExtra},
      {"extra text missing", true, 7, NULL},
      {"extra text added", false, 7, &extra},
      {"key", true, 7, &extra},
  };
  for (const Case &c : cases) {
    Sealed s = Seal(ctx.get(), 7, Pattern(300, 5), c.sealWithExtra ? &extra : NULL);
    const Bytes sealed = s.buf;
    // The "key" case has the right start and extra text, so only the opener's different key can
    // make it fail.
    CtxPtr opener = strcmp(c.what, "key") == 0 ? MakeCtx(Pattern(16, 9)) : nullptr;
    EXPECT_EQ(Open(opener ? opener.get() : ctx.get(), c.openStart, &s, c.openExtra),
              (CryptoError)CRYPTO_ERROR_OPERATION_FAILED)
        << c.what;
    EXPECT_EQ(s.buf, sealed) << c.what;
  }
}

TEST(CryptoSectorTest, NonZeroPadFailsAndWipesTheText) {
  // A grain whose tag is right but whose pad bytes are not zero: made by
  // hand, as a writer that did not zero them would.
  CtxPtr ctx = MakeCtx();
  Bytes padded = Pattern(32, 6);  // 20 bytes of text, 12 bytes of pad that are not zero
  Bytes iv = Pattern(16, 7);
  Sealed s;
  s.textSize = 20;
  s.expansion = CryptoSector_CipherCtxExpansion(ctx.get(), 20);
  s.buf = Evp("AES-128-CBC", true, kKey, iv, padded);
  s.buf.insert(s.buf.end(), iv.begin(), iv.end());
  // Eight zero bytes stand for start sector 0, and no extra text follows, matching the Open call
  // below.
  Bytes macInput(8, 0);
  macInput.insert(macInput.end(), s.buf.begin(), s.buf.end());
  Bytes tag = Hmac(kKey, macInput);
  s.buf.insert(s.buf.end(), tag.begin(), tag.end());
  EXPECT_EQ(Open(ctx.get(), 0, &s, NULL), (CryptoError)CRYPTO_ERROR_OPERATION_FAILED);
  // The tag matches, so decryption has already run when the pad is found wrong. Text and pad, 32
  // bytes together, must then be zeroed, whereas a tag failure leaves the buffer as it was.
  EXPECT_EQ(Bytes(s.buf.begin(), s.buf.begin() + 32), Bytes(32, 0));
}

TEST(CryptoSectorTest, WrongExpansionIsRefusedUntouched) {
  CtxPtr ctx = MakeCtx();
  Bytes buf(100, 3);
  // 10 bytes need 6 of pad plus 36, so 42 is the one expansion accepted; 45 is refused although
  // the buffer has room for it.
  EXPECT_EQ(CryptoSector_HMACEncrypt(ctx.get(), 0, buf.data(), 10, 45, NULL, 0),
            (CryptoError)CRYPTO_ERROR_BAD_BUFFER_SIZE);
  EXPECT_EQ(CryptoSector_HMACDecrypt(ctx.get(), 0, buf.data(), 10, 45, NULL, 0),
            (CryptoError)CRYPTO_ERROR_BAD_BUFFER_SIZE);
  EXPECT_EQ(buf, Bytes(100, 3));
}

}  // namespace
