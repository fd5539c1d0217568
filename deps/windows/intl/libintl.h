/* GLib insists on an intl library even with translations off, and its own
   fallback would be downloaded. This one hands every message back
   untranslated; it is built into the GLib DLLs and nothing else. */
#ifndef QUILLMAR_LIBINTL_H
#define QUILLMAR_LIBINTL_H

#include <locale.h>

/* Windows has no LC_MESSAGES. GLib only queries it with setlocale(..., NULL),
   and the CRT may treat an unknown category as an invalid parameter. */
#ifndef LC_MESSAGES
#define LC_MESSAGES LC_CTYPE
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* GLib builds with -Werror=format-nonliteral and passes translations as
   printf formats; this tells the compiler they keep their argument's format. */
#if defined(__GNUC__)
#define QUILLMAR_INTL_FORMAT(n) __attribute__((__format_arg__(n)))
#else
#define QUILLMAR_INTL_FORMAT(n)
#endif

char *gettext(const char *msgid) QUILLMAR_INTL_FORMAT(1);
char *dgettext(const char *domain, const char *msgid) QUILLMAR_INTL_FORMAT(2);
char *dcgettext(const char *domain, const char *msgid, int category) QUILLMAR_INTL_FORMAT(2);
char *ngettext(const char *msgid, const char *msgid_plural, unsigned long n)
    QUILLMAR_INTL_FORMAT(1) QUILLMAR_INTL_FORMAT(2);
char *dngettext(const char *domain, const char *msgid, const char *msgid_plural, unsigned long n)
    QUILLMAR_INTL_FORMAT(2) QUILLMAR_INTL_FORMAT(3);
char *dcngettext(const char *domain, const char *msgid, const char *msgid_plural, unsigned long n,
                 int category) QUILLMAR_INTL_FORMAT(2) QUILLMAR_INTL_FORMAT(3);
char *textdomain(const char *domain);
char *bindtextdomain(const char *domain, const char *dirname);
char *bind_textdomain_codeset(const char *domain, const char *codeset);

#ifdef __cplusplus
}
#endif

#endif
