// Binding the host's TLS libraries at run time: one pointer per bound
// function (named after it with "Fn"), looked up by SSLLoadSharedLibrary,
// and one guard per function ("__wrap_" and its name) that calls through
// the pointer with the same arguments and result, or stops the program when
// the function was not bound. The rest of the binding calls the libraries
// directly; nothing needs this loader unless a program binds at run time.
//
// Built with OPENSSL_SUPPRESS_DEPRECATED: the list holds functions that the
// host's headers only declare as deprecated, and a few they no longer
// declare at all (their types are given here).
#ifndef SSL_LOADER_H
#define SSL_LOADER_H

#include <openssl/aes.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <type_traits>

#include "basicTypes.h"

// The add-lock callback of old libraries: adds `amount` to *num atomically
// and returns the new value.
typedef int (*SSLAddLockFn)(int *num, int amount, int type, const char *file, int line);

// The bound functions in binding order: F(name) for those the host's headers
// declare, M(name, type) for the others.
#define SSL_BOUND_FUNCTIONS(F, M)                                                                \
  F(ERR_peek_error)                                                                              \
  F(ERR_error_string)                                                                            \
  F(ERR_get_error)                                                                               \
  F(SSL_get_current_cipher)                                                                      \
  F(SSL_CIPHER_get_bits)                                                                         \
  F(SSL_get_error)                                                                               \
  F(SSL_get_verify_result)                                                                       \
  F(SSL_get_peer_certificate)                                                                    \
  M(SSL_library_init, int(void))                                                                 \
  F(SSL_peek)                                                                                    \
  F(SSL_get1_session)                                                                            \
  F(SSL_set_session)                                                                             \
  M(SSLv2_method, const SSL_METHOD *(void))                                                      \
  M(SSLv3_method, const SSL_METHOD *(void))                                                      \
  F(SSLv23_method)                                                                               \
  F(SSL_CTX_new)                                                                                 \
  F(SSL_CTX_ctrl)                                                                                \
  F(SSL_CTX_use_certificate_chain_file)                                                          \
  F(SSL_CTX_use_certificate_file)                                                                \
  F(SSL_CTX_use_PrivateKey_file)                                                                 \
  F(SSL_CTX_load_verify_locations)                                                               \
  F(SSL_CTX_set_default_verify_paths)                                                            \
  F(SSL_CTX_use_PrivateKey)                                                                      \
  F(SSL_CTX_use_certificate)                                                                     \
  F(SSL_CTX_check_private_key)                                                                   \
  F(SSL_CTX_set_session_id_context)                                                              \
  F(SSL_new)                                                                                     \
  F(SSL_set_fd)                                                                                  \
  F(SSL_connect)                                                                                 \
  F(SSL_accept)                                                                                  \
  F(SSL_read)                                                                                    \
  F(SSL_write)                                                                                   \
  F(SSL_shutdown)                                                                                \
  F(SSL_pending)                                                                                 \
  F(SSL_clear)                                                                                   \
  F(SSL_use_certificate_ASN1)                                                                    \
  F(SSL_CTX_use_certificate_ASN1)                                                                \
  F(SSL_CTX_set_cipher_list)                                                                     \
  F(SSL_CIPHER_get_name)                                                                         \
  F(RAND_status)                                                                                 \
  F(RAND_load_file)                                                                              \
  F(RAND_set_rand_method)                                                                        \
  F(BIO_new)                                                                                     \
  F(BIO_s_mem)                                                                                   \
  F(BIO_write)                                                                                   \
  F(BIO_free)                                                                                    \
  F(BIO_s_file)                                                                                  \
  F(PEM_read_bio_DHparams)                                                                       \
  F(X509_STORE_CTX_get_error_depth)                                                              \
  F(X509_STORE_CTX_get_error)                                                                    \
  F(X509_STORE_CTX_get_current_cert)                                                             \
  F(PEM_read_bio_X509)                                                                           \
  F(X509_get_issuer_name)                                                                        \
  F(X509_NAME_get_text_by_NID)                                                                   \
  F(X509_get_subject_name)                                                                       \
  F(X509_STORE_add_cert)                                                                         \
  F(X509_STORE_add_lookup)                                                                       \
  F(X509_verify_cert_error_string)                                                               \
  F(X509_LOOKUP_ctrl)                                                                            \
  F(X509_NAME_oneline)                                                                           \
  F(i2d_X509_AUX)                                                                                \
  F(BIO_new_mem_buf)                                                                             \
  F(BIO_f_md)                                                                                    \
  F(BIO_new_file)                                                                                \
  F(BIO_new_socket)                                                                              \
  F(BIO_push)                                                                                    \
  F(BIO_read)                                                                                    \
  F(BIO_ctrl)                                                                                    \
  F(RSA_size)                                                                                    \
  F(RSA_public_encrypt)                                                                          \
  F(RSA_private_decrypt)                                                                         \
  F(RSA_generate_key)                                                                            \
  F(RSA_sign)                                                                                    \
  F(RSA_verify)                                                                                  \
  M(EVP_sha, const EVP_MD *(void))                                                               \
  F(EVP_PKEY_new)                                                                                \
  F(i2d_PrivateKey)                                                                              \
  F(d2i_PrivateKey)                                                                              \
  F(d2i_X509)                                                                                    \
  F(EVP_PKEY_size)                                                                               \
  F(EVP_PKEY_set1_RSA)                                                                           \
  F(EVP_VerifyFinal)                                                                             \
  F(PEM_read_bio_RSAPrivateKey)                                                                  \
  F(PEM_read_bio_RSAPublicKey)                                                                   \
  F(PEM_read_bio_PUBKEY)                                                                         \
  F(PEM_read_bio_PrivateKey)                                                                     \
  F(PEM_write_bio_RSAPublicKey)                                                                  \
  F(PEM_write_bio_PKCS8PrivateKey)                                                               \
  F(EVP_aes_128_cbc)                                                                             \
  F(TLSv1_method)                                                                                \
  M(BUF_strlcpy, size_t(char *, const char *, size_t))                                           \
  F(X509_STORE_CTX_get_ex_data)                                                                  \
  F(SSL_get_ex_data_X509_STORE_CTX_idx)                                                          \
  F(SSL_get_ex_data)                                                                             \
  F(SSL_set_ex_data)                                                                             \
  F(i2d_X509)                                                                                    \
  M(SSL_get_ex_new_index, int(long, void *, CRYPTO_EX_new *, CRYPTO_EX_dup *, CRYPTO_EX_free *)) \
  F(DSA_sign)                                                                                    \
  F(DSA_verify)                                                                                  \
  F(DSA_generate_key)                                                                            \
  F(d2i_DSAPublicKey)                                                                            \
  F(d2i_DSAPrivateKey)                                                                           \
  F(i2d_DSAPublicKey)                                                                            \
  F(i2d_DSAPrivateKey)                                                                           \
  F(DSA_generate_parameters)                                                                     \
  F(DSA_size)                                                                                    \
  M(FIPS_mode_set, int(int))                                                                     \
  M(FIPS_mode, int(void))                                                                        \
  F(DES_set_key)                                                                                 \
  F(HMAC)                                                                                        \
  F(SHA1)                                                                                        \
  F(SHA256)                                                                                      \
  F(SHA512)                                                                                      \
  F(EVP_sha1)                                                                                    \
  F(EVP_sha224)                                                                                  \
  F(EVP_sha256)                                                                                  \
  F(EVP_sha384)                                                                                  \
  F(EVP_sha512)                                                                                  \
  F(AES_set_encrypt_key)                                                                         \
  F(AES_set_decrypt_key)                                                                         \
  F(ERR_error_string_n)                                                                          \
  F(ERR_remove_state)                                                                            \
  F(RAND_seed)                                                                                   \
  M(SSL_load_error_strings, void(void))                                                          \
  F(SSL_CTX_set_quiet_shutdown)                                                                  \
  F(SSL_CTX_free)                                                                                \
  F(SSL_set_connect_state)                                                                       \
  F(SSL_set_accept_state)                                                                        \
  F(SSL_free)                                                                                    \
  F(SSL_SESSION_free)                                                                            \
  F(SSL_CTX_set_default_passwd_cb)                                                               \
  F(SSL_CTX_set_default_passwd_cb_userdata)                                                      \
  F(SSL_CTX_set_verify)                                                                          \
  F(DH_free)                                                                                     \
  F(SSL_CTX_set_verify_depth)                                                                    \
  F(SSL_set_bio)                                                                                 \
  M(CRYPTO_set_add_lock_callback, void(SSLAddLockFn))                                            \
  F(X509_free)                                                                                   \
  F(RSA_free)                                                                                    \
  F(EVP_PKEY_free)                                                                               \
  F(sk_pop_free)                                                                                 \
  M(OpenSSL_add_all_ciphers, void(void))                                                         \
  F(SSL_set_verify)                                                                              \
  F(DSA_free)                                                                                    \
  F(ERR_clear_error)                                                                             \
  F(AES_encrypt)                                                                                 \
  F(AES_decrypt)                                                                                 \
  F(DES_ecb_encrypt)

// Serves the F entries of the list: decltype takes the function's type from the host's headers, so
// the pointer always has the signature those headers declare. `name` is not next to ## here, so
// the preprocessor expands it before passing it on, and an entry that the headers define as a
// plain macro gets a pointer named after the replacement. The matching macro in sslLoader.cc has
// the same two steps, which keeps declarations and definitions under the same names.
#define SSL_DECLARE_BOUND(name) SSL_DECLARE_BOUND_TYPE(name, decltype(::name))
// Serves the M entries directly and the F entries through the macro above. `type` is a function
// type, which std::add_pointer_t turns into a pointer: M(FIPS_mode, int(void)) declares
// FIPS_modeFn and __wrap_FIPS_mode, both of type int (*)(void). The first is writable, since the
// loader stores the looked-up address in it; the second is const and keeps pointing to its guard.
// The `extern` matters for the const one, which would otherwise be private to each source file in
// C++. Commas inside a type are harmless, as its parentheses keep it one macro argument.
#define SSL_DECLARE_BOUND_TYPE(name, type)  \
  extern std::add_pointer_t<type> name##Fn; \
  extern std::add_pointer_t<type> const __wrap_##name;
// Gives two declarations per entry. sslLoader.cc expands the same list for the definitions and for
// its table of names to look up, so a function added to the list gets its pointer, guard and
// lookup together. The pointers are NULL until SSLLoadSharedLibrary has run, and stay NULL for a
// function that was not found. Code that can do without a function compares its Fn pointer with
// NULL first, as SSLInstallAddLockCallback does; calling the guard of an unbound function stops
// the program with a message naming it.
SSL_BOUND_FUNCTIONS(SSL_DECLARE_BOUND, SSL_DECLARE_BOUND_TYPE)
#undef SSL_DECLARE_BOUND
#undef SSL_DECLARE_BOUND_TYPE

// The number of bound functions. Those whose names start with "SSL" or
// "TLSv1" are looked up in libssl, the others in libcrypto.
extern const int kSSLNumBoundFunctions;

// Opened first, because the version check calls a function found through it; a library that is
// refused is closed and the handle set back to NULL. Names without the "SSL" or "TLSv1" start,
// such as SHA256 or BIO_new, are looked up here. After a successful load the handle stays open,
// and it has to: the bound pointers lead into the library's code and would dangle once it was
// unloaded.
extern void *libcryptoHandle;
// NULL until libcrypto has been opened and has passed the version check, if one was asked for.
// Functions such as SSL_new and SSL_read are looked up here. Binding starts only when both handles
// are set, so a failure to open this library stops the program before a single Fn pointer is
// stored. Like the other handle it must stay open while bound functions are in use.
extern void *libsslHandle;

// Opens the host's libcrypto and libssl (dlopen, lazy and global) and binds
// every function of the list; a function that is not found is logged and
// stays unbound. With `checkVersion`, a libcrypto older than the one this
// binding was built for is refused. A library that is not to be used
// (*useSystemLibs FALSE), cannot be opened or is refused clears
// *useSystemLibs and stops the program: there is no other copy to use.
void SSLLoadSharedLibrary(const char *ignored, Bool *useSystemLibs, Bool checkVersion);
// dlopen of `name`, lazy and global; NULL when it cannot be opened.
void *SSLOpenLibrary(const char *name);

#endif
