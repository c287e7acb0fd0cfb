// A second process for the store's tests: writes one key of a domain through
// the store and exits once it is on disk.
//   velmora-defaults-writer FOLDER DOMAIN KEY integer|double|bool|string|remove [VALUE]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Velmora/platform/linux/storage/xdg_defaults.h"
#include "Velmora/platform/thread_serial_queue.h"

using namespace velmora::platform;

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s FOLDER DOMAIN KEY KIND [VALUE]\n", argv[0]);
        return 2;
    }
    std::string folder = argv[1], domain = argv[2], key = argv[3], kind = argv[4];
    // A missing VALUE becomes an empty string, which strtoll and strtod turn into 0 and the bool
    // branch into false.
    std::string value = argc > 5 ? argv[5] : "";
    auto writer = std::make_shared<ThreadSerialQueue>("velmora.defaults", QualityOfService::utility);
    // The standard domain has to go through standard(), since suite() gives null for that name as
    // well as for names it refuses.
    auto store = domain == XdgDefaults::standardDomain ? XdgDefaults::standard(folder, writer)
                                                       : XdgDefaults::suite(domain, folder, writer);
    if (!store) return 2;
    bool accepted = true;
    if (kind == "integer") {
        accepted = store->setInteger(std::strtoll(value.c_str(), nullptr, 10), key);
    } else if (kind == "double") {
        accepted = store->setDouble(std::strtod(value.c_str(), nullptr), key);
    } else if (kind == "bool") {
        accepted = store->setBool(value == "true", key);
    } else if (kind == "string") {
        accepted = store->setString(value, key);
    } else if (kind == "remove") {
        store->removeObjectForKey(key);
    } else {
        return 2;
    }
    // Each failure has its own exit code: 2 for bad arguments or a refused domain, 3 for a refused
    // value, 1 for a failed save.
    if (!accepted) return 3;
    // Without this wait a return of 0 would not mean the change is on disk, and the parent process
    // reads right after the exit.
    if (!store->flush()) {
        std::fprintf(stderr, "%s\n", store->status().lastError.c_str());
        return 1;
    }
    return 0;
}
