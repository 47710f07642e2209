// Every name the database file uses for its objects and attributes, and the text that tells a user the file is
// broken. Code that opens, creates or reports an object takes its name from here, so a name is spelled once.
//
// Layout (see store/FingerprintStore.h for what each object holds):
//   /                        root attributes: magicNumberAttr .. info, storeId
//   /popCountArray           the popcounts that have a bin, ascending
//   /MoleculeDataTable       one row per molecule; /MolIdIndexTable its ID -> row copy
//   /popCountBins/popCountBin_<n>/cfpData
//   /popCountBins/popCountBin_<n>/clusters/{clusterIDs, clusterFP, fpArrayInCluster}
#pragma once

#include <string>

namespace names {

// Root attributes.
constexpr const char* magicNumberAttr = "magic-number";
constexpr const char* magicNumberValue = "kestrel-search-892167801775531034751912048751";
constexpr const char* molIdMaxLength = "molIdMaxLength";
constexpr const char* fpSize = "fpSize";
constexpr const char* cfpSize = "CFPSize";
constexpr const char* cfpPopCountIndex = "CFPPopCountIndex";
constexpr const char* molIdOffset = "molIdOffset";
constexpr const char* innerClusteringThreshold = "innerClusteringThreshold";  // also on every bin group
constexpr const char* fpParams = "fp_params";
constexpr const char* info = "info";
// A random identity (32 lowercase hex digits) given to a store when it is created: a copy, a restore or a
// rebuild at the same path is told apart from the file a journal or a shard manifest was written for.
constexpr const char* storeId = "storeId";

// Objects.
constexpr const char* popCountArray = "popCountArray";
constexpr const char* moleculeDataTable = "MoleculeDataTable";
constexpr const char* molIdIndexTable = "MolIdIndexTable";
constexpr const char* popCountBins = "popCountBins";
constexpr const char* popCountBinPrefix = "popCountBin_";
constexpr const char* cfpData = "cfpData";
constexpr const char* clusters = "clusters";
constexpr const char* clusterIDs = "clusterIDs";
constexpr const char* clusterFP = "clusterFP";
constexpr const char* fpArrayInCluster = "fpArrayInCluster";

// The group of popcount bin n: "popCountBin_<n>".
inline std::string binGroup(int popcount) { return popCountBinPrefix + std::to_string(popcount); }

// The end of every message about a file whose content cannot be trusted.
constexpr const char* rebuildFile = "\n  There are inconsistencies in h5 file. Please rebuild the file!";

// "The following path in h5 file does not exist: <path>!" + rebuildFile
inline std::string missingPathMessage(const std::string& path) {
    return "The following path in h5 file does not exist: " + path + "!" + rebuildFile;
}

// "Inconsistent data in <where>: <detail>." + rebuildFile
inline std::string inconsistentMessage(const std::string& where, const std::string& detail) {
    return "Inconsistent data in " + where + ": " + detail + "." + rebuildFile;
}

}  // namespace names
