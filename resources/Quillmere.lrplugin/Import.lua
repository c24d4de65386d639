--[[
File > Plug-in Extras > Import Quillmere Ratings File…: reads a ratings
file exported from Quillmere, shows the changes and applies them with Apply
Stars.
]]

local Handoff = require 'Handoff'
local HandoffIO = require 'HandoffIO'
local Plugin = require 'Plugin'
local SDKAdapter = require 'SDKAdapter'
local Transfer = require 'Transfer'

local title = 'Import Quillmere Ratings File'

Plugin.command(title, function()
  local path = SDKAdapter.chooseFile('Choose a Quillmere ratings file')
  if not path then return end
  local bytes = HandoffIO.readFile(path, Handoff.transferByteLimit)
  local document = bytes and Transfer.decode(bytes)
  if not document then
    SDKAdapter.message(title, Transfer.refusal, 'critical')
    return
  end
  Plugin.review(title, document, nil)
end)
