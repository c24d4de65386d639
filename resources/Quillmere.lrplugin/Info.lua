--[[
Quillmere Ratings for Lightroom Classic: takes the star ratings of a shoot
culled in Quillmere, and only those.
]]

return {
  LrSdkVersion = 10.0,
  LrSdkMinimumVersion = 6.0,
  LrToolkitIdentifier = 'com.quillmere.ratings',
  LrPluginName = 'Quillmere Ratings',
  LrExportMenuItems = {
    { title = 'Get Quillmere Ratings…', file = 'Get.lua' },
    { title = 'Import Quillmere Ratings File…', file = 'Import.lua' },
  },
  VERSION = { major = 0, minor = 3, revision = 0, build = 0 },
}
