--[[
File > Plug-in Extras > Get Quillmere Ratings…: takes the stars Quillmere
sent for a shoot of this catalogue, shows the changes and applies them with
Apply Stars.
]]

local ChooseHandoff = require 'ChooseHandoff'
local Plugin = require 'Plugin'
local SDKAdapter = require 'SDKAdapter'

local title = 'Get Quillmere Ratings'

Plugin.command(title, function()
  local channel, why = ChooseHandoff.pick()
  if not channel then
    if why then SDKAdapter.message(title, why, 'info') end
    return
  end
  Plugin.review(title, channel.document, channel)
end)
