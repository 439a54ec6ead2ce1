/*
 * ostrel_export.h - the one export macro of libostrel_image_stab.
 *
 * The library is built with -fvisibility=hidden and an explicit version script;
 * OSTREL_API marks the few declarations that form the C interface.
 */
#ifndef OSTREL_EXPORT_H
#define OSTREL_EXPORT_H

#if defined(OSTREL_BUILDING_LIBRARY) && (defined(__GNUC__) || defined(__clang__))
#define OSTREL_API __attribute__((visibility("default")))
#else
#define OSTREL_API
#endif

#ifdef __cplusplus
#define OSTREL_EXTERN_C_BEGIN extern "C" {
#define OSTREL_EXTERN_C_END }
#else
#define OSTREL_EXTERN_C_BEGIN
#define OSTREL_EXTERN_C_END
#endif

#endif /* OSTREL_EXPORT_H */
