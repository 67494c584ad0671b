// The process-wide objects built from the configuration: created at
// start-up after the first reload and built anew after every later one,
// in this one place: the writer queues, the spool store and the accounts.
#pragma once

#include <memory>

class Accounts;
class Config;
class Store;
class WriterQueues;

class RuntimeObjects {
public:
    // Start-up: drops the objects, reloads the published configuration and
    // builds the objects for it. Never throws; a configuration error leaves
    // them absent.
    static void initialise();
    // After a reload: replaces the objects with new ones for `config`, unless
    // a configuration error (level 100) is recorded, in which case the
    // previous objects stay.
    static void rebuild(const Config& config);
    // A reload of the published configuration followed by the rebuild: what
    // a reload request performs once no protocol session is open.
    static void reloadAndRebuild();

    // The accounts object, or null before the first successful build. A
    // caller keeps the returned pointer for the whole operation, so a
    // rebuild meanwhile does not pull the object away under it.
    static std::shared_ptr<Accounts> accounts();
    // The writer queues and the spool store, likewise (the store is absent
    // when it could not be built; the log says why).
    static std::shared_ptr<WriterQueues> writerQueues();
    static std::shared_ptr<Store> store();
    // Drops every object (start-up, and tests).
    static void clear();
};
