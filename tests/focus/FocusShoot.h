#pragma once

// A real shoot for focus tests: a folder with its working folder, an open
// catalogue with the project row, and images rows written as a scan would
// write them (identities read from the files).

#include "catalogue/ImageRecord.h"
#include "catalogue/RatingRecord.h"
#include "catalogue/RecordStore.h"
#include "fixtures/ShootCatalogue.h"
#include "scanning/FileScanner.h"

namespace quillmere::testing {

struct FocusShoot : ShootCatalogue {
    FocusShoot() : ShootCatalogue({.prefix = "quillmere-focus"}) {}

    // The images row a scan would write for the file.
    ImageRecord catalogue(const std::string &relative, std::optional<std::string> make = "Canon",
                          std::optional<std::string> model = "EOS R5")
    {
        ImageRecord image = scannedRecord(relative);
        image.cameraMake = std::move(make);
        image.cameraModel = std::move(model);
        return insertImage(std::move(image));
    }

    std::optional<FocusMetadataRecord> focusRow(const ImageRecord &image)
    {
        return read([&](CatalogueConnection &db) {
            return RecordStore::fetchOne<FocusMetadataRecord>(db, DatabaseValue(image.id));
        });
    }
};

} // namespace quillmere::testing
