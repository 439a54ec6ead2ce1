/**
 * @file ostrel_export.h
 * @brief The one export macro of libostrel_image_stab.
 *
 * The library is built with -fvisibility=hidden and an explicit version script;
 * OSTREL_API marks the few declarations that form the C interface.
 */
#ifndef OSTREL_EXPORT_H
#define OSTREL_EXPORT_H

/** Marks a declaration of the exported C interface (default visibility
 *  while the library itself is built; empty for its users). */
#if defined(OSTREL_BUILDING_LIBRARY) && (defined(__GNUC__) || defined(__clang__))
#define OSTREL_API __attribute__((visibility("default")))
#else
#define OSTREL_API
#endif

#ifdef __cplusplus
/** Opens C linkage around the declarations when included from C++. */
#define OSTREL_EXTERN_C_BEGIN extern "C" {
/** Closes the C linkage that OSTREL_EXTERN_C_BEGIN opened. */
#define OSTREL_EXTERN_C_END }
#else
/** Opens C linkage around the declarations (empty in C). */
#define OSTREL_EXTERN_C_BEGIN
/** Closes the C linkage that OSTREL_EXTERN_C_BEGIN opened (empty in C). */
#define OSTREL_EXTERN_C_END
#endif

#endif /* OSTREL_EXPORT_H */
