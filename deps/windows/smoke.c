/* Links every Windows library the host uses the way the host does (static,
   except the LGPL DLLs) and makes each do one real thing. Built and run under
   Wine by deps/windows/build --check. */
/* On MinGW usrsctp.h #defines uint32_t and friends unless <stdint.h> came
   first, and it must come before windows.h, which the other headers pull in. */
#include <stdint.h>
#include <usrsctp.h>

#include <curl/curl.h>
#include <nice/agent.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <qrencode.h>
#include <srtp2/srtp.h>
#include <zip.h>

#include <stdio.h>
#include <string.h>

/* Tallies of passed and failed checks, read by main for the summary line and the exit status. */
static int passes, failures;

/* Prints one result line per check and counts it; a failed check does not stop the later ones. */
static void expect(int ok, const char *what) {
  printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  ok ? passes++ : failures++;
}

/* Output callback handed to usrsctp_init; it drops whatever the stack would send and reports
   success, since the check only starts and stops the stack. */
static int sctp_out(void *addr, void *buf, size_t len, uint8_t tos, uint8_t set_df) {
  (void)addr, (void)buf, (void)len, (void)tos, (void)set_df;
  return 0;
}

static void openssl_checks(void) {
  static const unsigned char abc[32] = {
      0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
      0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  /* Hashes the three bytes and compares all 32 output bytes with the expected table; the length
     test also catches a digest of a different size. */
  expect(EVP_Digest("abc", 3, md, &n, EVP_sha256(), NULL) == 1 && n == 32 && memcmp(md, abc, 32) == 0,
         "OpenSSL SHA-256(\"abc\")");

  /* The OpenSSL build leaves algorithms out; these are the ones in use. */
  static const char *const digests[] = {"SHA1", "SHA256", "SHA384", "SHA512"};
  static const char *const ciphers[] = {"AES-128-GCM", "AES-256-GCM", "AES-128-CTR",
                                        "ChaCha20-Poly1305"};
  static const char *const keys[] = {"EC", "X25519", "ED25519", "RSA"};
  int have = 1;
  /* Each fetch returns NULL when the algorithm was left out of the build; every missing name is
     printed and clears have, so one result line covers them all. The free calls accept NULL. */
  for (size_t i = 0; i < sizeof digests / sizeof *digests; i++) {
    EVP_MD *md_alg = EVP_MD_fetch(NULL, digests[i], NULL);
    if (!md_alg) printf("     missing digest %s\n", digests[i]), have = 0;
    EVP_MD_free(md_alg);
  }
  for (size_t i = 0; i < sizeof ciphers / sizeof *ciphers; i++) {
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(NULL, ciphers[i], NULL);
    if (!cipher) printf("     missing cipher %s\n", ciphers[i]), have = 0;
    EVP_CIPHER_free(cipher);
  }
  for (size_t i = 0; i < sizeof keys / sizeof *keys; i++) {
    EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new_from_name(NULL, keys[i], NULL);
    /* A key type counts as present only if a context can be made for it by name and key generation
       can be initialised on it. */
    if (!kctx || EVP_PKEY_keygen_init(kctx) != 1) printf("     missing key type %s\n", keys[i]), have = 0;
    EVP_PKEY_CTX_free(kctx);
  }
  EVP_MAC *hmac = EVP_MAC_fetch(NULL, "HMAC", NULL);
  if (!hmac) printf("     missing HMAC\n"), have = 0;
  EVP_MAC_free(hmac);
  expect(have, "OpenSSL has the digests, ciphers, key types and HMAC in use");

  /* Actually generates a key, rather than only checking that the type exists. */
  EVP_PKEY *key = EVP_EC_gen("P-256");
  expect(key != NULL, "OpenSSL P-256 key");
  EVP_PKEY_free(key);

  /* DTLS 1.2 with use_srtp and the transport's cipher suites. */
  SSL_CTX *ctx = SSL_CTX_new(DTLS_method());
  /* SSL_CTX_set_tlsext_use_srtp returns 0 on success, unlike SSL_CTX_set_cipher_list, which
     returns 1; the && chain also skips both calls when the context could not be made. */
  expect(ctx && SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") == 0 &&
             SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305") == 1,
         "OpenSSL DTLS context with use_srtp");
  SSL_CTX_free(ctx);
  ctx = SSL_CTX_new(TLS_client_method());
  expect(ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1, "OpenSSL TLS client context");
  SSL_CTX_free(ctx);
}

static void curl_checks(void) {
  expect(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK, "curl_global_init");
  const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
  /* ssl_version is NULL when curl was built without TLS, hence the fallback text. */
  printf("     curl %s, %s\n", info->version, info->ssl_version ? info->ssl_version : "no TLS");
  expect(info->ssl_version && strstr(info->ssl_version, "OpenSSL"), "curl on OpenSSL");
  int other = 0;
  /* Sets other if any entry in the NULL-terminated list is neither http nor https; an empty list
     passes. */
  for (const char *const *p = info->protocols; *p; p++)
    other |= strcmp(*p, "http") != 0 && strcmp(*p, "https") != 0;
  expect(!other, "curl speaks HTTP and HTTPS only");
  CURL *easy = curl_easy_init();
  /* CURLOPT_SSL_OPTIONS takes a long, and setopt is variadic, so the flag is cast. */
  expect(easy && curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, (long)CURLSSLOPT_NATIVE_CA) == CURLE_OK,
         "curl accepts CURLSSLOPT_NATIVE_CA");
  curl_easy_cleanup(easy);
  curl_global_cleanup();
}

static void srtp_checks(void) {
  expect(srtp_init() == srtp_err_status_ok, "srtp_init");
  /* AES-GCM exists only when libsrtp2 is built on OpenSSL. */
  unsigned char master[SRTP_AES_GCM_128_KEY_LEN_WSALT] = {1};
  srtp_policy_t policy;
  memset(&policy, 0, sizeof policy);
  /* RTP and RTCP both get the GCM policy, so creation fails if GCM is unavailable for either. */
  srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
  srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  policy.ssrc.type = ssrc_any_outbound;
  policy.key = master;
  policy.window_size = 128;
  srtp_t session = NULL;
  expect(srtp_create(&session, &policy) == srtp_err_status_ok, "libsrtp2 AES-GCM session");
  if (session) srtp_dealloc(session);
  srtp_shutdown();
}

static void sctp_checks(void) {
  usrsctp_init(0, sctp_out, NULL);
  int tries = 0;
  while (usrsctp_finish() != 0 && tries++ < 100) Sleep(10);
  expect(tries <= 100, "usrsctp init and finish");
}

static void qrencode_checks(void) {
  /* Version 0 lets the library pick the symbol size; the last argument makes the encoding
     case-sensitive. */
  QRcode *code = QRcode_encodeString("quillmar", 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  /* The smallest QR symbol is 21 modules wide, so anything narrower is a broken result. */
  expect(code && code->width >= 21, "qrencode encodes a string");
  QRcode_free(code);
}

static void zip_checks(void) {
  /* Repetitive text, so the deflated entry comes out smaller than the input, which the read-back
     check requires. */
  static const char text[] = "a line that deflates, a line that deflates, a line that deflates";
  printf("     libzip %s\n", zip_libzip_version());
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t *buffer = zip_source_buffer_create(NULL, 0, 0, &error);
  /* The extra reference keeps the buffer alive after zip_close, which releases the archive's own
     reference. */
  zip_source_keep(buffer);
  zip_t *archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  /* sizeof text includes the terminating NUL, so that byte is stored and compared as well. */
  zip_source_t *file = zip_source_buffer(archive, text, sizeof text, 0);
  zip_int64_t index = zip_file_add(archive, "a.txt", file, 0);
  /* The first entry of a truncated archive has index 0, which is why compression is set on entry
     0; the written archive lands in buffer when zip_close succeeds. */
  int ok = index == 0 && zip_set_file_compression(archive, 0, ZIP_CM_DEFLATE, 9) == 0 &&
           zip_close(archive) == 0;
  /* Read it back through zlib. Opening takes over a reference to the buffer. */
  zip_source_keep(buffer);
  archive = ok ? zip_open_from_source(buffer, ZIP_RDONLY, &error) : NULL;
  /* If opening fails, the reference just taken is dropped here, so the free at the end still
     balances the first keep. */
  if (!archive) zip_source_free(buffer);
  zip_stat_t st;
  char back[sizeof text] = {0};
  zip_file_t *entry = archive ? zip_fopen(archive, "a.txt", 0) : NULL;
  /* Requires that the entry was really deflated and shrank, then that exactly the stored length
     reads back unchanged; st is read only after zip_stat succeeds. */
  ok = entry && zip_stat(archive, "a.txt", 0, &st) == 0 && st.comp_method == ZIP_CM_DEFLATE &&
       st.comp_size < st.size && zip_fread(entry, back, sizeof back) == (zip_int64_t)sizeof text &&
       memcmp(back, text, sizeof text) == 0;
  if (entry) zip_fclose(entry);
  /* zip_discard closes without writing and releases the reference the open took over. */
  if (archive) zip_discard(archive);
  /* Drops this function's own reference, freeing the buffer. */
  zip_source_free(buffer);
  expect(ok, "libzip deflate round trip");
}

static void nice_checks(void) {
  GMainContext *context = g_main_context_new();
  NiceAgent *agent = nice_agent_new(context, NICE_COMPATIBILITY_RFC5245);
  /* Stream ids start at 1, so 0 stands for failure or for no agent. */
  guint stream = agent ? nice_agent_add_stream(agent, 1) : 0;
  expect(agent && stream > 0, "libnice agent with a stream");
  /* The agent is released before the main context it was created on. */
  if (agent) g_object_unref(agent);
  g_main_context_unref(context);
}

int main(void) {
  openssl_checks();
  curl_checks();
  srtp_checks();
  sctp_checks();
  qrencode_checks();
  zip_checks();
  nice_checks();
  printf("%d passed, %d failed\n", passes, failures);
  /* A nonzero exit status when any check failed, so whatever runs the program sees the failure. */
  return failures ? 1 : 0;
}
