#include "host/heif/heif_items.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>

// Big-endian fields over a range of the file: a read past the range's end
// reads 0 and marks the reader as failed, so a damaged box can only end the
// walk, never read outside the file.
struct BoxReader {
    const unsigned char *at, *end;
    bool ok = true;

    BoxReader(const unsigned char *start, const unsigned char *stop) : at(start), end(stop) {}
    uint64_t Read(int bytes) {
        if (bytes < 0 || bytes > 8 || end - at < bytes) {
            ok = false;
            at = end;
            return 0;
        }
        uint64_t value = 0;
        for (int i = 0; i < bytes; i++) value = value << 8 | *at++;
        return value;
    }
    bool Skip(uint64_t bytes) {
        if (static_cast<uint64_t>(end - at) < bytes) {
            ok = false;
            at = end;
            return false;
        }
        at += bytes;
        return true;
    }
};

struct Box {
    char type[4];
    BoxReader body;  // the box's contents after its header
};

// The next box of the range, which the reader then stands after; false at
// the range's end or on a box that does not fit in it.
static bool NextBox(BoxReader &range, Box *box) {
    if (range.at == range.end) return false;
    const unsigned char *start = range.at;
    uint64_t size = range.Read(4);
    if (!range.ok || range.end - range.at < 4) {
        range.ok = false;
        return false;
    }
    memcpy(box->type, range.at, 4);
    range.at += 4;
    if (size == 1) size = range.Read(8);         // a 64-bit size follows
    else if (size == 0) size = range.end - start;  // up to the end of what holds it
    uint64_t header = range.at - start;
    if (!range.ok || size < header || size - header > static_cast<uint64_t>(range.end - range.at)) {
        range.ok = false;
        return false;
    }
    box->body = BoxReader(range.at, range.at + (size - header));
    range.at += size - header;
    return true;
}

static bool FindBox(BoxReader range, const char *type, Box *found) {
    Box box{{}, BoxReader(nullptr, nullptr)};
    while (NextBox(range, &box))
        if (memcmp(box.type, type, 4) == 0) {
            *found = box;
            return true;
        }
    return false;
}

// The ids of the items of type av01 or hvc1 (infe versions 2 and 3; earlier
// ones name no type, and so no coded picture). Every infe box counts, whatever
// the entry count says.
static bool PictureItems(BoxReader iinf, std::set<uint32_t> *ids) {
    int version = static_cast<int>(iinf.Read(1));
    iinf.Skip(3);
    iinf.Read(version == 0 ? 2 : 4);  // entry count
    Box infe{{}, BoxReader(nullptr, nullptr)};
    while (iinf.ok && NextBox(iinf, &infe)) {
        if (memcmp(infe.type, "infe", 4) != 0) continue;
        BoxReader &entry = infe.body;
        int entryVersion = static_cast<int>(entry.Read(1));
        entry.Skip(3);
        if (entryVersion < 2) continue;
        uint32_t id = static_cast<uint32_t>(entry.Read(entryVersion == 2 ? 2 : 4));
        entry.Skip(2);  // protection index
        if (!entry.ok || entry.end - entry.at < 4) return false;
        if (memcmp(entry.at, "av01", 4) == 0 || memcmp(entry.at, "hvc1", 4) == 0) ids->insert(id);
    }
    return iinf.ok;
}

// Each item's coded bytes: the sum of its extent lengths (saturating, as
// only whether it is 0 matters).
static bool ItemLengths(BoxReader iloc, std::map<uint32_t, uint64_t> *lengths) {
    int version = static_cast<int>(iloc.Read(1));
    iloc.Skip(3);
    if (version > 2) return false;
    int sizes = static_cast<int>(iloc.Read(1)), more = static_cast<int>(iloc.Read(1));
    int offsetSize = sizes >> 4, lengthSize = sizes & 15, baseOffsetSize = more >> 4;
    int indexSize = version == 0 ? 0 : more & 15;
    uint64_t items = iloc.Read(version < 2 ? 2 : 4);
    for (uint64_t i = 0; i < items && iloc.ok; i++) {
        uint32_t id = static_cast<uint32_t>(iloc.Read(version < 2 ? 2 : 4));
        if (version > 0) iloc.Skip(2);  // construction method
        iloc.Skip(2);                   // data reference index
        iloc.Read(baseOffsetSize);
        uint64_t extents = iloc.Read(2), total = 0;
        for (uint64_t e = 0; e < extents && iloc.ok; e++) {
            iloc.Read(indexSize);
            iloc.Read(offsetSize);
            uint64_t length = iloc.Read(lengthSize);
            total = total + length < total ? UINT64_MAX : total + length;
        }
        (*lengths)[id] = total;
    }
    return iloc.ok;
}

bool EveryPictureItemHasData(const unsigned char *file, size_t size) {
    Box meta{{}, BoxReader(nullptr, nullptr)}, iinf = meta, iloc = meta;
    if (!FindBox(BoxReader(file, file + size), "meta", &meta)) return false;
    meta.body.Skip(4);  // version and flags
    std::set<uint32_t> pictures;
    std::map<uint32_t, uint64_t> lengths;
    if (!FindBox(meta.body, "iinf", &iinf) || !FindBox(meta.body, "iloc", &iloc) ||
        !PictureItems(iinf.body, &pictures) || !ItemLengths(iloc.body, &lengths))
        return false;
    for (uint32_t id : pictures) {
        auto found = lengths.find(id);
        if (found == lengths.end() || found->second == 0) return false;
    }
    return true;
}

// The primary item's id (pitm).
static bool PrimaryItem(BoxReader pitm, uint32_t *id) {
    int version = static_cast<int>(pitm.Read(1));
    pitm.Skip(3);
    *id = static_cast<uint32_t>(pitm.Read(version == 0 ? 2 : 4));
    return pitm.ok;
}

// Each property box of ipco, in order (ipma's index 1 is the first): its
// type and, for irot and imir, the value of its one byte.
struct Property {
    char type[4];
    int value;
    std::string auxType;  // auxC's
};

static bool Properties(BoxReader ipco, std::vector<Property> *properties) {
    Box box{{}, BoxReader(nullptr, nullptr)};
    while (NextBox(ipco, &box)) {
        Property property{{}, 0, std::string()};
        memcpy(property.type, box.type, 4);
        if (memcmp(box.type, "irot", 4) == 0) property.value = static_cast<int>(box.body.Read(1) & 3);
        if (memcmp(box.type, "imir", 4) == 0) property.value = static_cast<int>(box.body.Read(1) & 1);
        if (memcmp(box.type, "auxC", 4) == 0 && box.body.Skip(4))
            while (box.body.at != box.body.end && *box.body.at != 0) property.auxType += static_cast<char>(*box.body.at++);
        properties->push_back(property);
    }
    return ipco.ok;
}

// Each item's property indexes (1-based into ipco, 0 for none), from every
// ipma box.
static bool Associations(BoxReader iprp, std::map<uint32_t, std::vector<uint32_t>> *associations) {
    Box ipma{{}, BoxReader(nullptr, nullptr)};
    while (NextBox(iprp, &ipma)) {
        if (memcmp(ipma.type, "ipma", 4) != 0) continue;
        BoxReader &body = ipma.body;
        int version = static_cast<int>(body.Read(1));
        uint32_t flags = static_cast<uint32_t>(body.Read(3));
        uint64_t entries = body.Read(4);
        for (uint64_t i = 0; i < entries && body.ok; i++) {
            uint32_t id = static_cast<uint32_t>(body.Read(version < 1 ? 2 : 4));
            int count = static_cast<int>(body.Read(1));
            std::vector<uint32_t> &indexes = (*associations)[id];
            for (int a = 0; a < count && body.ok; a++)
                indexes.push_back(flags & 1 ? static_cast<uint32_t>(body.Read(2) & 0x7FFF)
                                            : static_cast<uint32_t>(body.Read(1) & 0x7F));
        }
        if (!body.ok) return false;
    }
    return iprp.ok;
}

// The items with an auxl reference to the item id.
static bool AuxiliaryItemsOf(BoxReader iref, uint32_t id, std::vector<uint32_t> *items) {
    int version = static_cast<int>(iref.Read(1));
    iref.Skip(3);
    int idBytes = version == 0 ? 2 : 4;
    Box reference{{}, BoxReader(nullptr, nullptr)};
    while (NextBox(iref, &reference)) {
        BoxReader &body = reference.body;
        uint32_t from = static_cast<uint32_t>(body.Read(idBytes));
        uint64_t count = body.Read(2);
        for (uint64_t i = 0; i < count && body.ok; i++)
            if (static_cast<uint32_t>(body.Read(idBytes)) == id && memcmp(reference.type, "auxl", 4) == 0)
                items->push_back(from);
        if (!body.ok) return false;
    }
    return iref.ok;
}

static bool IsAlphaType(const std::string &type) {
    return type == "urn:mpeg:avc:2015:auxid:1" || type == "urn:mpeg:hevc:2015:auxid:1" ||
           type == "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha";
}

bool ReadHeifTransforms(const unsigned char *file, size_t size, HeifItemTransforms *transforms) {
    *transforms = HeifItemTransforms();
    Box meta{{}, BoxReader(nullptr, nullptr)}, pitm = meta, iprp = meta, ipco = meta, iref = meta;
    if (!FindBox(BoxReader(file, file + size), "meta", &meta)) return false;
    meta.body.Skip(4);  // version and flags
    uint32_t primary = 0;
    std::vector<Property> properties;
    std::map<uint32_t, std::vector<uint32_t>> associations;
    if (!FindBox(meta.body, "pitm", &pitm) || !PrimaryItem(pitm.body, &primary)) return false;
    if (!FindBox(meta.body, "iprp", &iprp)) return true;  // no properties: nothing turned
    if (!FindBox(iprp.body, "ipco", &ipco) || !Properties(ipco.body, &properties) ||
        !Associations(iprp.body, &associations))
        return false;
    auto of = [&](uint32_t id, std::vector<HeifTransform> *steps, std::string *auxType) {
        for (uint32_t index : associations[id]) {
            if (index == 0 || index > properties.size()) continue;
            const Property &property = properties[index - 1];
            if (memcmp(property.type, "irot", 4) == 0) steps->push_back({'r', property.value});
            if (memcmp(property.type, "imir", 4) == 0) steps->push_back({'m', property.value});
            if (memcmp(property.type, "clap", 4) == 0) steps->push_back({'c', 0});
            if (memcmp(property.type, "auxC", 4) == 0 && auxType != nullptr) *auxType = property.auxType;
        }
    };
    of(primary, &transforms->primary, nullptr);
    std::vector<uint32_t> auxiliary;
    if (FindBox(meta.body, "iref", &iref) && !AuxiliaryItemsOf(iref.body, primary, &auxiliary)) return false;
    for (uint32_t id : auxiliary) {
        std::vector<HeifTransform> steps;
        std::string type;
        of(id, &steps, &type);
        if (!IsAlphaType(type)) continue;
        transforms->alpha = true;
        transforms->alphaId = id;
        transforms->alphaTransforms = steps;
        break;
    }
    return true;
}
