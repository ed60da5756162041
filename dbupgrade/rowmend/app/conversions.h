// The conversions of rowmend: table definitions of the converted tables,
// template datastore paths, event and task retention, and the
// release-specific population of the device and file-layout tables.
//
//   CreateVmTableDefs();                      // raises ZyvoVdb::VdbError
//   ConvertTemplateDatastorePaths();
//   UpdateEventTaskMaxAge();
#pragma once

#include <string>
#include <vector>

namespace ZyvoVdb {
class Vdb;
class VdbWriteConnection;
}  // namespace ZyvoVdb
namespace Kalto {
class DynamicData;
}

namespace Rowmend {

// Table-definition ids of the converted tables.
enum TableDefId : int {
  kVmScalarDef = 32,
  kVmClobDef = 33,
  kVmDeviceDef = 272,
  kSnDeviceDef = 273,
  kFileInfoDef = 296,
  kVmTextDef = 297,
  kSnapshotDef = 109,
  kEventArgDef = 73,
  kTaskDef = 71,
  kDatastoreDef = 95,
  kHostDef = 4,
  kDvPortDef = 44,
};

ZyvoVdb::Vdb* GetVdb();

void CreateVmTableDefs();
void CreateEventTaskTableDefs();
void CreateClobTableDef(int id, const std::string& table, const std::vector<std::string>& keyColumns,
                        const std::vector<std::string>& valueColumns);
void CreateClobTableDefs();

// Storage URLs longer than this are refused, not cut.
inline constexpr size_t kStorageUrlBuffer = 260;
std::string ConvertDsNameToUrl(const std::string& dsName);
// The configuration text with its snapshot file paths converted, as far as
// the conversion got (see the log for where it stopped).
std::string ConvertSnapshotPaths(const std::string& config);
void ConvertTemplateDatastorePaths();

void UpdateEventTaskMaxAge();

void WriteDeviceRow(int id, int tableDefId, const ::Kalto::DynamicData& device, ZyvoVdb::VdbWriteConnection& w);
void PopulateDevicesTables();
void PopulateFileLayoutTables();

}  // namespace Rowmend
