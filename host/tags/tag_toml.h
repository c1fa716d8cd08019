#ifndef DVP_HOST_TAGS_TAG_TOML_H
#define DVP_HOST_TAGS_TAG_TOML_H

// The [[tag]] tables of a TOML document as TagSpecs, for builds with toml++ (DVP_HAVE_TOML):
// the config reader of dvp serve hands over the root's "tag" node. Files are read through
// LoadTagFile (tag_config.h), which needs no toml++ of its caller.

#include "host/tags/tag_config.h"

#ifdef DVP_HAVE_TOML

// No exceptions: a parse result carries the error with its place.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

// The root's "tag" node: an array of tables. false with one line in *error, placed in `path`.
bool ReadTagArray(const QString &path, const toml::node &node, QList<TagSpec> *specs,
                  QString *error);

#endif

#endif // DVP_HOST_TAGS_TAG_TOML_H
