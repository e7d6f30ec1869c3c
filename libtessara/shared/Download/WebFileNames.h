// What a downloaded file may take from the URL it comes from, for the downloaders that keep a picture
// under a name of their own (<random name>.<extension>): URLs come from provisioning and portals and
// are taken as hostile.
//   - only http and https (any letter case) are fetched: another scheme would make the web client read
//     local files or talk to something that is not a web server;
//   - the extension is the text after the last "." of the URL's path when it is 1 to 8 ASCII letters
//     and digits, else "jpg" (a path may hold "/", ".." or anything else after its last dot).
//
// Thread: any; plain functions.
#pragma once

#include "krel_array.h"
#include "krel_string.h"
#include "krel_url.h"

namespace Rurezizer::Downloader {

bool isWebUrl(const krel::url& url) noexcept;

krel::string fileExtensionForPath(krel::array_const_ref<char> path);

} // namespace Rurezizer::Downloader
